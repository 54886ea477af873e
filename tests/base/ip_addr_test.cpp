// IP addresses: strict parsing, the canonical text, the kinds of addresses
// and the socket structures the system hands out.
#include "base/ip_addr.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

namespace base {
namespace {

// Parses an address the test expects to be valid. A failure is recorded, but the function still
// returns a default address, so the caller's comparison runs on without reading an empty optional.
// An ASSERT would not compile here, since it needs a function that returns nothing.
IPAddr ip(const char* text) {
  auto parsed = ParseIP(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IPAddr{});
}

TEST(IPAddr, CanonicalTextForms) {
  // The longest run of zero groups becomes "::", and of two equally long runs the first. In
  // 2001:db8:0:1:0:0:0:1 the run of three wins over the single zero; in 2001:db8:0:0:1:0:0:1 both
  // have two, so the left one is shortened.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // a single zero group stays
      {"::", "::"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ip(in).text(), out) << in;
}

TEST(IPAddr, FollowsRFC5952WhereTheCLibraryDoesNot) {
  const std::pair<const char*, const char*> cases[] = {
      {"::102:304", "::102:304"},  // IPv4-compatible: hex groups, not dotted
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::", "::"},
      {"1::", "1::"},
      {"0:0:1:0:0:0:0:1", "0:0:1::1"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"198.51.100.7", "198.51.100.7"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ip(in).text(), out) << in;
}

TEST(IPAddr, OnlyBareAddressesParse) {
  // Anything around the address is refused: a space, a port, a prefix length, brackets or an
  // interface name. So are an octet with a leading zero, which some parsers read as octal, and a
  // second "::".
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", " 1.2.3.4", "1.2.3.4:80", "1.2.3.4/24",
                          "[::1]", "fe80::1%eth0", "2001:db8::1::2", "example.com"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
}

TEST(IPAddr, KindsOfAddresses) {
  struct Case {
    const char* addr;
    bool global;
    bool priv;
  };
  const Case cases[] = {
      {"192.0.2.1", true, false},    {"10.1.2.3", true, true},      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true}, {"172.32.0.1", true, false},  {"192.168.1.1", true, true},
      {"127.0.0.1", false, false},   {"169.254.1.1", false, false}, {"224.0.0.1", false, false},
      {"0.0.0.0", false, false},     {"255.255.255.255", false, false}, {"2001:db8::1", true, false},
      {"fd00::1", true, true},       {"fc00::1", true, true},       {"::1", false, false},
      {"::", false, false},          {"fe80::1", false, false},     {"febf::1", false, false},
      {"fec0::1", true, false},      {"ff02::1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip(c.addr).globalUnicast(), c.global) << c.addr;
    EXPECT_EQ(ip(c.addr).privateRange(), c.priv) << c.addr;
  }
}

TEST(IPAddr, PrivateRanges) {
  // fc00::/7 covers first bytes fc and fd, so fe00::1 falls just outside. An IPv4 address written
  // in IPv6 form is judged by the IPv4 address inside it.
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},    {"172.16.0.1", true},   {"172.31.255.1", true}, {"172.32.0.1", false},
      {"192.168.9.9", true}, {"192.169.0.1", false}, {"fd00::1", true},      {"fc00::1", true},
      {"fe00::1", false},    {"203.0.113.1", false}, {"::ffff:10.0.0.1", true}};
  for (const auto& [in, priv] : cases) EXPECT_EQ(ip(in).privateRange(), priv) << in;
}

TEST(IPAddr, FromSocketAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  const uint8_t v4[4] = {192, 0, 2, 9};
  // The structure holds the address in network order, which is the order it is written in, so the
  // four bytes are copied as they are.
  std::memcpy(&in.sin_addr, v4, 4);
  auto a = FromSockaddr(reinterpret_cast<const sockaddr*>(&in));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->v4);
  EXPECT_EQ(a->text(), "192.0.2.9");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // Only the first four bytes and the last are set; the others stay zero from the initialiser and
  // become the "::" of the expected text.
  in6.sin6_addr.s6_addr[0] = 0x20;
  in6.sin6_addr.s6_addr[1] = 0x01;
  in6.sin6_addr.s6_addr[2] = 0x0d;
  in6.sin6_addr.s6_addr[3] = 0xb8;
  in6.sin6_addr.s6_addr[15] = 0x07;
  a = FromSockaddr(reinterpret_cast<const sockaddr*>(&in6));
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->v4);
  EXPECT_EQ(a->text(), "2001:db8::7");

  // A family that carries no IP address gives an empty result and not an error, and so does a null
  // pointer.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<const sockaddr*>(&un)).has_value());
  EXPECT_FALSE(FromSockaddr(nullptr).has_value());
}

}  // namespace
}  // namespace base
