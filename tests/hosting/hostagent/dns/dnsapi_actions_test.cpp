// dnsapi.get and dnsapi.set: keys leave the agent masked only, a new key is
// tried against the provider before it is stored, and an empty one removes
// the stored key.
#include "hosting/hostagent/dns/dnsapi_actions.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/dns/dns_api.h"
#include "hosting/hostagent/init.h"
#include "support/agent_call.h"
#include "support/fake_dns_provider.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;
using testenv::FakeDNSProvider;

// The key the fake IONOS account is built to accept. The tests that store an IONOS key
// successfully use it; the malformed and wrong ones are written out where they are tried.
constexpr const char* kIonosKey = "public.secret_0123456789";

// Each test gets an empty temporary folder as its configuration root and two fake providers whose
// addresses reach the agent through the environment. The variables are set before Init registers
// the actions, so no test touches a real provider or a real key file.
class DNSAPIActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_ETC", dir.sub("etc").c_str(), 1);
    ::setenv("PANEL_TEST_IONOS_URL", ionos.baseURL().c_str(), 1);
    ::setenv("PANEL_TEST_CLOUDFLARE_URL", cloudflare.baseURL().c_str(), 1);
    hostagent::Init();
  }
  void TearDown() override {
    // PANEL_DRYRUN is cleared here although SetUp does not set it: the test-mode case does, and
    // the environment belongs to the whole process, so it would otherwise leak into later tests.
    for (const char* v : {"PANEL_ETC", "PANEL_TEST_IONOS_URL", "PANEL_TEST_CLOUDFLARE_URL", "PANEL_DRYRUN"}) {
      ::unsetenv(v);
    }
  }

  // The stored file as raw text, compared before and after a refused call to show that its content
  // stayed the same.
  std::string fileText() const { return testenv::ReadText(dir.sub("etc/dns-api.json")); }

  testenv::TempDir dir;
  // The zone names given here are what a successful dnsapi.set returns as "zones"; the empty list
  // of the Cloudflare fake is what makes its answer null.
  FakeDNSProvider ionos{FakeDNSProvider::Kind::IONOS, kIonosKey, {"example.org", "shop.de"}};
  FakeDNSProvider cloudflare{FakeDNSProvider::Kind::Cloudflare, "cf-token-0123456789abcdef", {}};
};

TEST_F(DNSAPIActions, GetShowsEveryProviderAndMaskedKeysOnly) {
  // An empty parameter text is accepted just like "{}" below. Without a stored file the names are
  // still listed, and "set" and "domains" are empty objects, not null.
  auto empty = testenv::callAction("dnsapi.get", "");
  ASSERT_FALSE(empty.err) << empty.err.text();
  EXPECT_EQ(empty.value.text, R"({"names":{"cloudflare":"Cloudflare","ionos":"IONOS"},"set":{},"domains":{}})");

  hostagent::DNSAPI api;
  api.Providers["ionos"].Key = "abcdefghijklmnopqrstuvwxyz";  // 26 characters
  // Four characters at each end would give away all of an 8-character key, so only the ellipsis is
  // expected; the 26-character key above shows abcd and wxyz.
  api.Providers["cloudflare"].Key = "12345678";
  api.Domains["example.org"] = "ionos";
  ASSERT_FALSE(hostagent::saveDNSAPI(api));
  auto got = testenv::callAction("dnsapi.get", "{}");
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.value.text, R"({"names":{"cloudflare":"Cloudflare","ionos":"IONOS"},)"
                            R"("set":{"cloudflare":"…","ionos":"abcd…wxyz"},"domains":{"example.org":"ionos"}})");
}

TEST_F(DNSAPIActions, SetTriesTheTrimmedKeyAndStoresItOnlyWhenAccepted) {
  // Refused by the provider: nothing stored, the provider's name in front.
  auto refused = testenv::callAction("dnsapi.set", R"({"provider":"ionos","key":"falsch-aber-wohlgeformt-123"})");
  // This key is well formed, so it passes the check of its shape and the refusal comes from the
  // provider itself.
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.text(), "IONOS: API-Schlüssel abgelehnt (keine Berechtigung)");
  EXPECT_FALSE(base::FileExists(dir.sub("etc/dns-api.json")));

  // Member names match in any case. The two leading spaces and the newline, which JSON decodes
  // from the \n in the raw string, must be gone before the key is sent and stored.
  auto stored = testenv::callAction("dnsapi.set", std::string(R"({"Provider":"ionos","KEY":"  )") + kIonosKey + R"(\n"})");
  ASSERT_FALSE(stored.err) << stored.err.text();
  EXPECT_EQ(stored.value.text, R"({"ok":true,"zones":["example.org","shop.de"]})");
  EXPECT_EQ(ionos.lines().back(), "GET /dns/v1/zones");
  EXPECT_EQ(ionos.requests().back().headers.at("x-api-key"), kIonosKey);
  EXPECT_EQ(hostagent::loadDNSAPI().value.Providers.at("ionos").Key, kIonosKey);

  // A later refused key leaves the stored one in place.
  const std::string before = fileText();
  ASSERT_TRUE(testenv::callAction("dnsapi.set", R"({"provider":"ionos","key":"noch-ein-falscher-key-9"})").err);
  EXPECT_EQ(fileText(), before);

  // An account without zones: zones is null.
  auto none = testenv::callAction("dnsapi.set", R"({"provider":"cloudflare","key":"cf-token-0123456789abcdef"})");
  ASSERT_FALSE(none.err) << none.err.text();
  EXPECT_EQ(none.value.text, R"({"ok":true,"zones":null})");
  // Storing the Cloudflare key adds to the IONOS entry and does not replace it.
  EXPECT_EQ(hostagent::loadDNSAPI().value.Providers.size(), 2u);
}

TEST_F(DNSAPIActions, SetRefusalsAndRemoval) {
  hostagent::DNSAPI api;
  api.Providers["ionos"].Key = kIonosKey;
  api.Domains["example.org"] = "ionos";
  ASSERT_FALSE(hostagent::saveDNSAPI(api));
  const std::string before = fileText();
  // The cases follow the order of the checks: parameters, provider, key. "IONOS" is unknown
  // because identifiers are case-sensitive, even with an empty key that would mean removal. The
  // last two keys have 24 characters like the accepted one, so the space and the slash are what
  // gets them refused.
  struct Case {
    std::string params, error;
  } cases[] = {
      {"[1]", "ungültige Parameter"},
      {R"({"provider":"ionos","key":5})", "ungültige Parameter"},
      {R"({"provider":"IONOS","key":""})", "unbekannter DNS-Anbieter"},
      {R"({"provider":"route53","key":"public.secret_0123456789"})", "unbekannter DNS-Anbieter"},
      {R"({"provider":"ionos","key":"   "})", "der API-Schlüssel sieht nicht richtig aus"},
      {R"({"provider":"ionos","key":"abcdefghijklmnopqrs"})", "der API-Schlüssel sieht nicht richtig aus"},
      {R"({"provider":"ionos","key":"abcdefghij klmnopqrstuvw"})", "der API-Schlüssel sieht nicht richtig aus"},
      {R"({"provider":"ionos","key":"abcdefghijklmnopqrstuvw/"})", "der API-Schlüssel sieht nicht richtig aus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = testenv::callAction("dnsapi.set", c.params);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.error);
  }
  EXPECT_EQ(fileText(), before);
  EXPECT_TRUE(ionos.requests().empty()) << "a malformed key is never sent";

  // Removal: also when nothing was stored; the domains keep their provider.
  for (const char* provider : {"ionos", "cloudflare"}) {
    auto r = testenv::callAction("dnsapi.set", std::string(R"({"provider":")") + provider + R"(","key":""})");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.text, R"({"ok":true})");
  }
  const auto after = hostagent::loadDNSAPI().value;
  EXPECT_TRUE(after.Providers.empty());
  EXPECT_EQ(after.Domains.at("example.org"), "ionos");
}

TEST_F(DNSAPIActions, TestModeAsksNoProvider) {
  ::setenv("PANEL_DRYRUN", "1", 1);
  // The Cloudflare fake would refuse this token, so success can only come from skipping the
  // provider. The answer carries the sample zone, and the key is stored all the same.
  auto r = testenv::callAction("dnsapi.set", R"({"provider":"cloudflare","key":"irgendein-token-0123456789"})");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.text, std::string(R"({"ok":true,"zones":[")") + hostagent::kSampleZone + R"("]})");
  EXPECT_TRUE(cloudflare.requests().empty());
  EXPECT_EQ(hostagent::loadDNSAPI().value.Providers.at("cloudflare").Key, "irgendein-token-0123456789");
}

}  // namespace
