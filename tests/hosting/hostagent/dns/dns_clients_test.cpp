// The two provider clients against stand-ins of their interfaces: which
// requests add and remove make (none when nothing has to change), what the
// new record looks like, the zones a key sees, and the zone chosen for a
// name.
#include "hosting/hostagent/dns/dns_clients.h"

#include <cstdlib>
#include <ostream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_dns_provider.h"

namespace {

using testenv::FakeDNSProvider;
using Kind = FakeDNSProvider::Kind;

constexpr const char* kKey = "schluessel-0123456789abc";

struct Provider {
  Kind kind;
  const char* id;
  const char* account;  // the provider's word in its zone error
  const char* apex;     // example.org as the provider names the zone
};

// GoogleTest finds this function through the argument's namespace and uses it to name the
// parameter in failures. Without it the struct would be printed as raw bytes.
void PrintTo(const Provider& p, std::ostream* os) { *os << p.id; }

class DNSClient : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    fake = std::make_unique<FakeDNSProvider>(GetParam().kind, kKey,
                                             std::vector<std::string>{GetParam().apex, "sub.example.org", "other.de"});
    // Has the form NAME=value. It is split at the first equals sign, so the value may contain more
    // of them.
    const std::string entry = fake->envEntry();
    const size_t eq = entry.find('=');
    // Kept as a member because TearDown must clear the same variable, whose name depends on the
    // provider.
    var = entry.substr(0, eq);
    ::setenv(var.c_str(), entry.substr(eq + 1).c_str(), 1);
    client = hostagent::newDNSClient(GetParam().id, kKey);
    ASSERT_TRUE(client);
  }
  void TearDown() override { ::unsetenv(var.c_str()); }

  // Selects the expected paths and bodies where the two interfaces differ.
  bool ionos() const { return GetParam().kind == Kind::IONOS; }

  std::unique_ptr<FakeDNSProvider> fake;
  std::unique_ptr<hostagent::dnsClient> client;
  std::string var;
};

TEST_P(DNSClient, AddSendsOneRecordOnlyWhenItIsMissing) {
  const std::string name = "_acme-challenge.a.sub.example.org";
  ASSERT_FALSE(client->add("sub.example.org", name, "wert-1"));
  auto sent = fake->requests();
  // Three steps: find the id of the zone, list its TXT records, then create the missing one. A
  // client that skipped the listing would pile up duplicates.
  ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(fake->lines());
  EXPECT_EQ(sent[2].method, "POST");
  if (ionos()) {
    // IONOS is asked for all zones and the client picks the match, whereas Cloudflare filters by
    // name on its side. The record listing differs likewise, as Cloudflare's is already narrowed
    // to the name.
    EXPECT_EQ(fake->lines()[0], "GET /dns/v1/zones");
    EXPECT_EQ(fake->lines()[1], "GET /dns/v1/zones/zone-2?recordType=TXT");
    EXPECT_EQ(sent[2].target, "/dns/v1/zones/zone-2/records");
    EXPECT_EQ(sent[2].headers.at("x-api-key"), kKey);
    // IONOS takes an array of records, Cloudflare below a single object. Comparing the exact text
    // also pins the order of members.
    EXPECT_EQ(sent[2].body, R"([{"name":")" + name +
                                R"(","type":"TXT","content":"wert-1","ttl":60,"prio":0,"disabled":false}])");
  } else {
    EXPECT_EQ(fake->lines()[0], "GET /client/v4/zones?name=sub.example.org");
    EXPECT_EQ(fake->lines()[1], "GET /client/v4/zones/zone-2/dns_records?type=TXT&name=" + name);
    EXPECT_EQ(sent[2].target, "/client/v4/zones/zone-2/dns_records");
    EXPECT_EQ(sent[2].headers.at("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(sent[2].body, R"({"type":"TXT","name":")" + name + R"(","content":"wert-1","ttl":60})");
  }
  ASSERT_EQ(fake->records("sub.example.org").size(), 1u);

  // The same value again, and one the provider reports in quotes: no POST.
  fake->addRecord("sub.example.org", name, "\"wert-2\"");
  // wert-2 is stored with quotes around it, so the client has to strip them before comparing.
  // Otherwise it would add the value a second time.
  for (const char* value : {"wert-1", "wert-2"}) {
    SCOPED_TRACE(value);
    fake->clearRequests();
    ASSERT_FALSE(client->add("sub.example.org", name, value));
    for (const auto& line : fake->lines()) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;
    // Zone lookup and record listing, nothing more.
    EXPECT_EQ(fake->requests().size(), 2u);
  }
  EXPECT_EQ(fake->records("sub.example.org").size(), 2u);
}

TEST_P(DNSClient, RemoveDeletesOnlyItsOwnValue) {
  const std::string name = "_acme-challenge.example.org";
  const std::string apex = GetParam().apex;
  // Three records that tell the rules apart: the value to remove, another value under the same
  // name, and the same value under another name. A match on name alone or value alone would delete
  // too much.
  fake->addRecord(apex, name, "\"fuer-basis\"");
  fake->addRecord(apex, name, "fuer-wildcard");
  fake->addRecord(apex, "_acme-challenge.x.example.org", "fuer-basis");

  // The zone is given without a final dot, though IONOS names it example.org. with one, so the
  // client must treat both forms as equal.
  ASSERT_FALSE(client->remove("example.org", name, "fuer-basis"));
  auto left = fake->records(apex);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].content, "fuer-wildcard");
  EXPECT_EQ(left[1].name, "_acme-challenge.x.example.org");
  EXPECT_EQ(fake->requests().back().method, "DELETE");
  // rec-1 is the record added first. That it was found also shows that quotes are ignored when
  // removing.
  EXPECT_EQ(fake->requests().back().target,
            std::string(ionos() ? "/dns/v1/zones/zone-1/records/" : "/client/v4/zones/zone-1/dns_records/") + "rec-1");

  // Gone already: no DELETE.
  fake->clearRequests();
  // A value that is already gone counts as success, so a cleanup can be repeated.
  ASSERT_FALSE(client->remove("example.org", name, "fuer-basis"));
  EXPECT_EQ(fake->requests().size(), 2u);
  for (const auto& line : fake->lines()) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;
}

TEST_P(DNSClient, UnknownZoneAndRefusedKey) {
  base::Error e = client->add("fremd.de", "_acme-challenge.fremd.de", "v");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), std::string("Zone fremd.de ist in diesem ") + GetParam().account + "-Konto nicht vorhanden");
  // The call stops after the zone lookup, before records are listed or written.
  EXPECT_EQ(fake->requests().size(), 1u);

  auto refused = hostagent::newDNSClient(GetParam().id, "falscher-schluessel-0123");
  auto zones = refused->zones();
  ASSERT_TRUE(zones.err);
  EXPECT_EQ(zones.err.text(), "API-Schlüssel abgelehnt (keine Berechtigung)");
  // The refusal met during the zone lookup passes through unchanged and does not turn into the
  // message about a missing zone.
  e = refused->remove("example.org", "_acme-challenge.example.org", "v");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "API-Schlüssel abgelehnt (keine Berechtigung)");
}

TEST_P(DNSClient, ZoneOfANameIsItsLongestZone) {
  auto zones = client->zones();
  ASSERT_FALSE(zones.err) << zones.err.text();
  // zones returns the names as the provider writes them, in its order and with the final dot of
  // IONOS.
  EXPECT_EQ(zones.value, (std::vector<std::string>{GetParam().apex, "sub.example.org", "other.de"}));
  // A zone fits if it equals the name or follows a dot in it, and the longest fit wins.
  // badexample.org ends in example.org without a dot before it and finds none, while
  // xsub.example.org misses sub.example.org for the same reason and falls back to example.org.
  struct Case {
    const char* name;
    const char* zone;  // nullptr: no zone
  } cases[] = {
      {"a.sub.example.org", "sub.example.org"},
      {"sub.example.org", "sub.example.org"},
      {"example.org", "example.org"},
      {"www.example.org", "example.org"},
      {"badexample.org", nullptr},
      {"xsub.example.org", "example.org"},
      {"org", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hostagent::zoneOf(*client, c.name);
    if (c.zone) {
      ASSERT_FALSE(got.err) << got.err.text();
      // The expected zone has no final dot for either provider, so zoneOf has to drop the one from
      // IONOS.
      EXPECT_EQ(got.value, c.zone);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.text(), std::string("keine passende DNS-Zone für ") + c.name + " gefunden");
    }
  }
}

// Runs each TEST_P once per provider. The account word becomes the end of the test name, which may
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Providers, DNSClient,
                         ::testing::Values(Provider{Kind::IONOS, "ionos", "IONOS", "example.org."},
                                           Provider{Kind::Cloudflare, "cloudflare", "Cloudflare", "example.org"}),
                         [](const auto& info) { return std::string(info.param.account); });

TEST(DNSClients, OnlyTheTwoProvidersAndCloudflaresFirstPage) {
  // Provider ids are compared exactly, so upper case gives a null client just as an unknown
  // provider does.
  EXPECT_FALSE(hostagent::newDNSClient("IONOS", kKey));
  EXPECT_FALSE(hostagent::newDNSClient("route53", kKey));

  std::vector<std::string> many;
  // More zones than one page of 50 holds.
  for (int i = 1; i <= 60; ++i) many.push_back("zone" + std::to_string(i) + ".de");
  FakeDNSProvider fake(Kind::Cloudflare, kKey, many);
  ::setenv("PANEL_TEST_CLOUDFLARE_URL", fake.baseURL().c_str(), 1);
  auto client = hostagent::newDNSClient("cloudflare", kKey);
  auto zones = client->zones();
  ASSERT_FALSE(zones.err) << zones.err.text();
  EXPECT_EQ(zones.value.size(), 50u);
  EXPECT_EQ(fake.lines().back(), "GET /client/v4/zones?per_page=50");
  // zone55.de exists in the account but lies beyond the first page, so the name is reported as
  // having no zone.
  auto beyond = hostagent::zoneOf(*client, "www.zone55.de");
  ASSERT_TRUE(beyond.err);
  EXPECT_EQ(beyond.err.text(), "keine passende DNS-Zone für www.zone55.de gefunden");
  ::unsetenv("PANEL_TEST_CLOUDFLARE_URL");
}

}  // namespace
