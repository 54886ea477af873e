// Addresses with prefix from the administrator: the canonical text and the
// addresses that cannot be booked.
#include "agent/system/net_addr.h"

#include <gtest/gtest.h>

namespace {

TEST(NormalizeCIDR, AcceptsHostsAndPrefixesInCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  192.0.2.10 \t", "192.0.2.10/32"},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"192.0.2.10/24", "192.0.2.10/24"},  // the host part stays
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"2001:db8::/48", "2001:db8::/48"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001/64", "2001:db8::1:0:0:1/64"},  // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128"},                   // one zero group stays
      {"2001:db8:0:0:1:0:0:0/64", "2001:db8:0:0:1::/64"},                      // the longer run wins
      {"::ffff:192.0.2.7", "192.0.2.7/32"},  // a mapped host is an IPv4 host
      {"::ffff:c000:0207", "192.0.2.7/32"},
      {"203.0.113.5/32", "203.0.113.5/32"},
  };
  // ASSERT ends the test at a refusal, because the value means nothing next to an error; a wrong
  // text is just recorded and the later cases still run.
  for (const auto& c : cases) {
    auto r = agent::NormalizeCIDR(c.in);
    ASSERT_FALSE(r.err) << c.in << ": " << r.err.text();
    EXPECT_EQ(r.value, c.out) << c.in;
  }
}

TEST(NormalizeCIDR, RefusesWithTheReason) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"abc", "\"abc\" ist keine IP-Adresse"},
      {" a\"b ", "\"a\\\"b\" ist keine IP-Adresse"},
      {"192.0.2.010", "\"192.0.2.010\" ist keine IP-Adresse"},
      {"fe80::1%eth0", "\"fe80::1%eth0\" ist keine IP-Adresse"},
      {"192.0.2.1/33", "\"192.0.2.1/33\" ist keine gültige Adresse mit Präfix"},
      {"192.0.2.1/", "\"192.0.2.1/\" ist keine gültige Adresse mit Präfix"},
      {"192.0.2.1/024", "\"192.0.2.1/024\" ist keine gültige Adresse mit Präfix"},
      {"2001:db8::1/129", "\"2001:db8::1/129\" ist keine gültige Adresse mit Präfix"},
      {"10.0.0.0/7", "10.0.0.0/7 kann nicht als Adresse verwendet werden"},
      {"2001:db8::/47", "2001:db8::/47 kann nicht als Adresse verwendet werden"},
      {"127.0.0.1", "127.0.0.1/32 kann nicht als Adresse verwendet werden"},
      {"::1", "::1/128 kann nicht als Adresse verwendet werden"},
      {"fe80::1/64", "fe80::1/64 kann nicht als Adresse verwendet werden"},
      {"169.254.1.1/16", "169.254.1.1/16 kann nicht als Adresse verwendet werden"},
      {"224.0.0.1", "224.0.0.1/32 kann nicht als Adresse verwendet werden"},
      {"ff02::1", "ff02::1/128 kann nicht als Adresse verwendet werden"},
      {"0.0.0.0", "0.0.0.0/32 kann nicht als Adresse verwendet werden"},
      {"::ffff:127.0.0.1", "127.0.0.1/32 kann nicht als Adresse verwendet werden"},
  };
  // The shortest bookable prefix is pinned from both sides: /8 and /48 pass in the test above, /7
  // and /47 are refused here.
  for (const auto& c : cases) EXPECT_EQ(agent::NormalizeCIDR(c.in).err.text(), c.error) << c.in;
}

}  // namespace
