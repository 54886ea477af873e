// certbot's DNS-challenge hook: its arguments and environment, the provider
// it takes from dns-api.json (the domain's own or a parent's), and the record
// it sets, waits for and removes at a stand-in of the provider.
#include "hosting/hostagent/certs/acme_hook.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/fake_dns_provider.h"
#include "support/testenv.h"

namespace {

using testenv::FakeDNSProvider;

constexpr const char* kKey = "hook-key-0123456789abcdef";

class ACMEHook : public ::testing::Test {
 protected:
  // The variables come before saveDNSAPI, so that the settings land in the test's folder. The
  // domain is in mixed case and has no entry of its own: a record only comes about if the hook
  // lowers the name and finds the provider at example.org.
  void SetUp() override {
    ::setenv("PANEL_ETC", dir.sub("etc").c_str(), 1);
    ::setenv("PANEL_TEST_IONOS_URL", ionos.baseURL().c_str(), 1);
    ::setenv("CERTBOT_DOMAIN", "Shop.Example.ORG", 1);
    ::setenv("CERTBOT_VALIDATION", "challenge-text", 1);
    hostagent::DNSAPI api;
    api.Providers["ionos"].Key = kKey;
    api.Domains["example.org"] = "ionos";
    // A base::Error is true when something failed, so ASSERT_FALSE demands success here and below.
    ASSERT_FALSE(hostagent::saveDNSAPI(api));
  }
  // The environment belongs to the whole process; variables left behind would reach the tests that
  // run next.
  void TearDown() override {
    for (const char* v : {"PANEL_ETC", "PANEL_TEST_IONOS_URL", "CERTBOT_DOMAIN", "CERTBOT_VALIDATION"}) ::unsetenv(v);
  }

  // Runs the hook in this process with a wait function that only notes "name value" and returns at
  // once, so no test waits for real DNS.
  base::Error hook(const std::vector<std::string>& args) {
    return hostagent::acmeHook(args, [this](const std::string& name, const std::string& value) {
      waited.push_back(name + " " + value);
    });
  }

  testenv::TempDir dir;
  FakeDNSProvider ionos{FakeDNSProvider::Kind::IONOS, kKey, {"example.org"}};
  // One entry for each wait, in order; empty means that the hook never got as far as waiting.
  std::vector<std::string> waited;
};

// The steps build on each other: the second auth needs the record of the first, and the second
// cleanup needs it removed.
TEST_F(ACMEHook, AuthSetsTheRecordAndWaitsCleanupRemovesIt) {
  ASSERT_FALSE(hook({"auth"}));
  auto records = ionos.records("example.org");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "_acme-challenge.shop.example.org");
  EXPECT_EQ(records[0].content, "challenge-text");
  EXPECT_EQ(waited, std::vector<std::string>{"_acme-challenge.shop.example.org challenge-text"});

  // Again with the record there: no POST, but the wait all the same.
  ionos.clearRequests();
  ASSERT_FALSE(hook({"auth"}));
  // rfind with position 0 can only match at the very start, so this checks that the line begins
  // with "GET ", which means nothing was written.
  for (const auto& line : ionos.lines()) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;
  EXPECT_EQ(waited.size(), 2u);
  EXPECT_EQ(ionos.records("example.org").size(), 1u);

  ASSERT_FALSE(hook({"cleanup"}));
  EXPECT_TRUE(ionos.records("example.org").empty());
  ionos.clearRequests();
  ASSERT_FALSE(hook({"cleanup"}));  // already gone
  for (const auto& line : ionos.lines()) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;
  EXPECT_EQ(waited.size(), 2u) << "cleanup does not wait";
}

// The cases with wrong arguments have a usable domain and value, so that the arguments alone cause
// the refusal. The later ones have good arguments and fail on the environment or on the lookup of
// the provider.
TEST_F(ACMEHook, RefusalsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* domain;
    const char* value;
    std::string error;
  } cases[] = {
      {{}, "example.org", "v", "Aufruf: acme-hook auth|cleanup"},
      {{"AUTH"}, "example.org", "v", "Aufruf: acme-hook auth|cleanup"},
      {{"auth", "extra"}, "example.org", "v", "Aufruf: acme-hook auth|cleanup"},
      {{"deploy"}, "example.org", "v", "Aufruf: acme-hook auth|cleanup"},
      {{"auth"}, "example.org", "", "CERTBOT_DOMAIN/CERTBOT_VALIDATION fehlen"},
      {{"auth"}, "", "v", "CERTBOT_DOMAIN/CERTBOT_VALIDATION fehlen"},
      {{"cleanup"}, "../etc/passwd", "v", "CERTBOT_DOMAIN/CERTBOT_VALIDATION fehlen"},
      {{"auth"}, "example.com", "v", "für example.com ist kein DNS-Anbieter eingerichtet"},
      // a name that merely ends like the domain is no subdomain of it
      {{"auth"}, "badexample.org", "v", "für badexample.org ist kein DNS-Anbieter eingerichtet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " " + c.domain);
    ::setenv("CERTBOT_DOMAIN", c.domain, 1);
    ::setenv("CERTBOT_VALIDATION", c.value, 1);
    base::Error e = hook(c.args);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), c.error);
  }
  ::unsetenv("CERTBOT_VALIDATION");
  ::setenv("CERTBOT_DOMAIN", "example.org", 1);
  // A variable that is not set at all gives the same message as an empty one.
  EXPECT_EQ(hook({"auth"}).text(), "CERTBOT_DOMAIN/CERTBOT_VALIDATION fehlen");
  // Checked once for all cases above: a refusal that came after a request or a wait would leave a
  // trace here.
  EXPECT_TRUE(ionos.requests().empty());
  EXPECT_TRUE(waited.empty());
}

// First the lookup alone on settings in memory, then the hook itself on saved settings, each time
// with one more thing wrong.
TEST_F(ACMEHook, ProviderOfTheDomainOrItsNearestParent) {
  hostagent::DNSAPI api;
  // The nearest entry wins: b.a.eu.example.org has none, so a.eu.example.org is tried and gives
  // ionos before cloudflare at eu.example.org is reached.
  api.Domains = {{"example.org", "ionos"}, {"shop.example.org", ""}, {"eu.example.org", "cloudflare"},
                 {"a.eu.example.org", "ionos"}, {"gone.de", "cloudflare"}};
  struct Case {
    const char* domain;
    const char* provider;
  } cases[] = {
      {"example.org", "ionos"},   {"shop.example.org", "ionos"},  // an empty own entry counts as none
      {"x.eu.example.org", "cloudflare"}, {"b.a.eu.example.org", "ionos"},
      {"eu.example.org", "cloudflare"},   {"example.com", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostagent::providerFor(api, c.domain), c.provider) << c.domain;

  // A domain whose provider's key was removed.
  api.Providers["ionos"].Key = kKey;
  // gone.de still names cloudflare, but only ionos has a key, so the hook answers as if no
  // provider were set up.
  ASSERT_FALSE(hostagent::saveDNSAPI(api));
  ::setenv("CERTBOT_DOMAIN", "www.gone.de", 1);
  EXPECT_EQ(hook({"auth"}).text(), "für www.gone.de ist kein DNS-Anbieter eingerichtet");

  // An id in the file that is no provider.
  api.Providers["route53"].Key = kKey;
  // With a key saved for it, route53 gets past the missing-key refusal and fails on its id
  // instead.
  api.Domains["gone.de"] = "route53";
  ASSERT_FALSE(hostagent::saveDNSAPI(api));
  EXPECT_EQ(hook({"cleanup"}).text(), "unbekannter DNS-Anbieter");

  // The provider's own errors pass on unchanged.
  ::setenv("CERTBOT_DOMAIN", "shop.example.org", 1);
  ionos.answerAll(FakeDNSProvider::Reply{500, "kaputt", {}});
  EXPECT_EQ(hook({"auth"}).text(), "HTTP 500: kaputt");
  // Takes the fixed answer back; with it in place the next call would end in HTTP 500 before the
  // search for a zone.
  ionos.answerAll(std::nullopt);
  api.Domains["elsewhere.de"] = "ionos";
  ASSERT_FALSE(hostagent::saveDNSAPI(api));
  ::setenv("CERTBOT_DOMAIN", "elsewhere.de", 1);
  EXPECT_EQ(hook({"auth"}).text(), "keine passende DNS-Zone für elsewhere.de gefunden");
  EXPECT_TRUE(waited.empty());
}

// As certbot runs it: the command's exit status and what it prints.
TEST_F(ACMEHook, CommandLineAsCertbotSeesIt) {
  // Put there beforehand, with the name and value that the environment below describes, so that
  // cleanup has something to remove.
  ionos.addRecord("example.org", "_acme-challenge.example.org", "wert");
  const std::vector<std::string> env = {"PANEL_ETC=" + dir.sub("etc"), "PANEL_TEST_IONOS_URL=" + ionos.baseURL(),
                                        "CERTBOT_DOMAIN=example.org", "CERTBOT_VALIDATION=wert"};
  // A separate process, which gets its settings folder and provider address through env; the
  // noting wait of hook() does not apply there. Success must print nothing on either stream.
  auto done = testenv::RunKovra({"acme-hook", "cleanup"}, env);
  EXPECT_EQ(done.exitCode, 0) << done.errors;
  EXPECT_EQ(done.output, "");
  EXPECT_EQ(done.errors, "");
  EXPECT_TRUE(ionos.records("example.org").empty());

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"acme-hook"}, {"acme-hook", "Auth"}, {"acme-hook", "auth", "x"}}) {
    // Here the error carries the command line's "Fehler: " prefix and a line end, which the text
    // from hook() lacks.
    auto wrong = testenv::RunKovra(args, env);
    EXPECT_EQ(wrong.exitCode, 1) << base::Join(args, " ");
    EXPECT_EQ(wrong.errors, "Fehler: Aufruf: acme-hook auth|cleanup\n") << base::Join(args, " ");
  }
}

}  // namespace
