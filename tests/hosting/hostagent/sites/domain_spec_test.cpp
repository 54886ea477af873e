/*
 * Pins down the rules for a hosted domain: which names, document roots and PHP versions are
 * accepted, which system user a name leads to, and how the settings look as JSON. The single rules
 * are tested first, through tables of input and expected result. DomainSpec::validate then
 * combines them, and since it reports the first broken rule, its cases fix the order of the checks
 * as well as the messages. The JSON tests compare the written text whole, so field names, order
 * and omissions are part of what is kept.
 */
#include "hosting/hostagent/sites/domain_spec.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/hostagent_env.h"

namespace {

using hostagent::DomainSpec;
using hostagent_test::TestMode;

// The last label needs two characters or more and no digits, unless it is in xn-- form with
// something after the prefix. Capitals and blanks are refused here; validate() cleans them up
// before it asks.
TEST(ValidDomain, Table) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // 254 characters made of valid labels.
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(59, 'b') + ".de";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.bc", true},          {"ab.c", false},          {"localhost", false},      {"site.test.", false},
      {"-a.test", false},      {"a-.test", false},       {"a-b.test", true},        {"xn--abc.test", true},
      {"shop.xn--a1b", true},  {"Shop.TEST", false},     {" a.bc", false},          {"a..bc", false},
      {label63 + ".de", true}, {label64 + ".de", false}, {"a.b1", false},           {"a_b.test", false},
      {"a.test\n", false},     {"1.2.3.4", false},       {"xn--.test", false},       {"a.xn--", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostagent::ValidDomain(c.name), c.ok) << c.name;
  // Guards the sum above: three labels of 63 with their dots make 192, plus 59 and ".de" gives
  // 254.
  ASSERT_EQ(long254.size(), 254u);
  EXPECT_FALSE(hostagent::ValidDomain(long254));
  // Dropping the first character leaves a label of 62, still valid, so the total length alone
  // makes the difference.
  EXPECT_TRUE(hostagent::ValidDomain(long254.substr(1)));  // 253 characters
}

// In Perl-style engines $ also matches before a final line feed. A value let through that way
// would carry a line break into whatever is built from it.
TEST(ValidDomain, AnchorsDoNotMatchBeforeAFinalLineFeed) {
  const auto& p = hostagent::patterns();
  EXPECT_TRUE(hostagent::matches(p.label, "abc"));
  EXPECT_FALSE(hostagent::matches(p.label, "abc\n"));
  EXPECT_FALSE(hostagent::matches(p.topLabel, "de\n"));
  EXPECT_FALSE(hostagent::matches(p.phpVersion, "8.2\n"));
  EXPECT_FALSE(hostagent::matches(p.redirectSource, "/alt\n"));
}

TEST(SysUser, Table) {
  EXPECT_EQ(hostagent::SysUser("shop.site.test"), "w_shop_site_test");
  EXPECT_EQ(hostagent::SysUser("a-b.test"), "w_a_b_test");
  EXPECT_EQ(hostagent::SysUser("a.b.test"), "w_a_b_test");
  // With the prefix "w_" these 30 characters come to exactly 32, the longest name that is still
  // used unshortened.
  const std::string thirty = std::string(25, 'a') + ".test";  // 30 characters
  EXPECT_EQ(hostagent::SysUser(thirty), "w_" + std::string(25, 'a') + "_test");
  EXPECT_EQ(hostagent::SysUser(thirty).size(), 32u);
  // One more character: 25 replaced characters, "_" and six digits of SHA-1.
  const std::string longer = std::string(26, 'a') + ".test";
  const std::string user = hostagent::SysUser(longer);
  EXPECT_EQ(user.size(), 32u);
  // "w_" and 23 times a are the 25 characters kept; with "_" and six digits the name is again 32
  // long.
  EXPECT_EQ(user, "w_" + std::string(23, 'a') + "_" + "6b3f9f");
  // The digest is of the name as given, not of the replaced text.
  EXPECT_NE(hostagent::SysUser(std::string(26, 'a') + "-test"), user);
}

// Below public at most five folders are allowed: _a, b.c, d-e, f and g pass, a to f are six and
// fail. A folder name may have 64 characters, must not start with a dot and must not contain two
// dots in a row. Empty is accepted as well.
TEST(ValidDocRoot, Table) {
  const std::string msg = "Dokumentenstamm muss „public“ oder ein Unterordner davon sein, z. B. public/public";
  struct Case {
    std::string root;
    bool ok;
  } cases[] = {{"", true},
               {"public", true},
               {"public/web", true},
               {"public/public", true},
               {"public/_a/b.c/d-e/f/g", true},
               {"web", false},
               {"public/", false},
               {"public/../x", false},
               {"public/a..b", false},
               {"public/.hidden", false},
               {"public/a/b/c/d/e/f", false},
               {"public/" + std::string(64, 'x'), true},
               {"public/" + std::string(65, 'x'), false},
               {"public/web\n", false},
               {"/public", false}};
  for (const auto& c : cases) {
    base::Error e = hostagent::ValidDocRoot(c.root);
    EXPECT_EQ(!e, c.ok) << c.root;
    if (e) {
      EXPECT_EQ(e.text(), msg);
    }
  }
}

// Runs in test mode because validate() compares the PHP version with phpVersions(), which there
// gives 8.2 and 8.3 whatever the machine has installed.
class Validate : public TestMode {};

TEST_F(Validate, NormalisesTheNameAndChecksInOrder) {
  DomainSpec ok;
  ok.Domain = "  Shop.TEST ";
  ok.PHP = "8.3";
  // validate() writes the trimmed, lower-case name back into the spec, so it changes the object it
  // checks.
  EXPECT_FALSE(ok.validate());
  EXPECT_EQ(ok.Domain, "shop.test");

  auto spec = [](std::string domain, std::string php) {
    DomainSpec s;
    s.Domain = std::move(domain);
    s.PHP = std::move(php);
    return s;
  };
  struct Case {
    DomainSpec spec;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({spec("ab.c", "8.2"), "ungültiger Domainname"});
  {
    DomainSpec s = spec("shop.site.test", "8.2");
    // Another certificate is accepted when its name is a parent of the domain, cut at a dot. The
    // domain's own name is refused as a value, and so is site.test for shopsite.test, which merely
    // ends in the same letters.
    s.CertName = "site.test";
    // The spec is copied into the case, so s can be changed for the next one without touching
    // those already stored.
    cases.push_back({s, ""});
    s.CertName = "Site.test";  // neither trimmed nor lower-cased
    cases.push_back({s, "ungültiges Zertifikat"});
    s = spec("site.test", "8.2");
    s.CertName = "site.test";
    cases.push_back({s, "ungültiges Zertifikat"});
    s = spec("shopsite.test", "8.2");
    s.CertName = "site.test";
    cases.push_back({s, "ungültiges Zertifikat"});
    // The certificate is checked before the PHP version.
    s = spec("shop.site.test", "7.4");
    s.CertName = "x.test";
    cases.push_back({s, "ungültiges Zertifikat"});
  }
  // The version is compared as given: "8.2 " and "8.2\n" fail although 8.2 exists, and the message
  // repeats them unchanged.
  for (const char* v : {"8.10", "4.4", "8", "7.4", "8.2 ", "8.2\n"}) {
    cases.push_back({spec("site.test", v), std::string("PHP-Version ") + v + " ist nicht installiert"});
  }
  {
    // This spec carries several faults at a time, and each case removes the one reported before.
    // That shows the order: PHP settings, document root, www redirect, nginx directives.
    DomainSpec s = spec("site.test", "8.2");
    s.PHPSettings["memory_limit"] = "1T";
    s.DocRoot = "web";
    cases.push_back({s, "ungültiger Wert für memory_limit: \"1T\""});
    s.PHPSettings.clear();
    cases.push_back({s, "Dokumentenstamm muss „public“ oder ein Unterordner davon sein, z. B. public/public"});
    s.DocRoot = "public/web";
    s.Canonical = "www";
    s.NginxExtra = "}";
    cases.push_back({s, "für die www-Weiterleitung muss www.site.test mit eingerichtet sein"});
    s.Canonical.clear();
    cases.push_back({s, "nginx-Direktiven: schließende Klammer } ohne öffnende"});
  }
  // Not const, since validate() rewrites the domain. An empty expected text stands for an accepted
  // spec.
  for (auto& c : cases) {
    base::Error e = c.spec.validate();
    EXPECT_EQ(e ? e.text() : "", c.error) << c.spec.Domain << " " << c.spec.PHP;
  }
}

TEST_F(Validate, PHPVersionsInTestMode) {
  EXPECT_EQ(hostagent::phpVersions(), (std::vector<std::string>{"8.2", "8.3"}));
}

TEST(DomainSpecJSON, WireNamesOmissionsAndCaseInsensitiveReading) {
  DomainSpec s;
  // These four fields are written even when false; the others are left out while they are empty or
  // false.
  s.Domain = "site.test";
  s.PHP = "8.2";
  EXPECT_EQ(base::json::Marshal(s), R"({"domain":"site.test","php":"8.2","www":false,"ssl":false})");

  s.WWW = s.SSL = s.NoHarden = s.NoHTTPSRedirect = s.NoHSTS = true;
  s.PHPSettings["memory_limit"] = "512M";
  s.PHPExtra = "a = b";
  s.NginxExtra = "gzip on;";
  s.AllowFuncs = {"exec"};
  s.DocRoot = "public/web";
  s.CertName = "test";
  s.Canonical = "www";
  // Inside forward and redirects, zero and false are written out, unlike in the spec itself.
  s.Forward = store::Forward{"https://x.test", 0, false};
  s.Redirects = {store::Redirect{"/a", "/b", 0, false}};
  EXPECT_EQ(base::json::Marshal(s),
            R"({"domain":"site.test","php":"8.2","www":true,"ssl":true,"php_settings":{"memory_limit":"512M"},)"
            R"("php_extra":"a = b","nginx_extra":"gzip on;","no_harden":true,"allow_funcs":["exec"],)"
            R"("docroot":"public/web","cert_name":"test","no_https_redirect":true,"no_hsts":true,)"
            R"("canonical":"www","forward":{"url":"https://x.test","code":0,"keep_path":false},)"
            R"("redirects":[{"from":"/a","to":"/b","code":0,"sub":false}]})");

  DomainSpec read;
  ASSERT_FALSE(base::json::Unmarshal(R"({"Domain":"a.test","PHP":"8.3","No_Harden":true,"DOCROOT":"public"})", read));
  EXPECT_EQ(read.Domain, "a.test");
  EXPECT_EQ(read.PHP, "8.3");
  EXPECT_TRUE(read.NoHarden);
  EXPECT_EQ(read.DocRoot, "public");
  // A forward that is not in the input stays without a value, which is different from one with
  // empty fields.
  EXPECT_FALSE(read.Forward.has_value());
}

TEST(DomainSpec, CertName) {
  DomainSpec s;
  s.Domain = "shop.site.test";
  EXPECT_EQ(s.certName(), "shop.site.test");
  // An empty CertName falls back to the domain; a set one takes precedence.
  s.CertName = "site.test";
  EXPECT_EQ(s.certName(), "site.test");
}

}  // namespace
