/*
 * Calls the domain actions the way the agent does, by name and with JSON parameters, and compares
 * the raw answer or the error text. The fixture switches on test mode, moves the www root into a
 * temporary folder and registers the actions, so folders and welcome pages are really created
 * there while server configuration is not written. Apply is followed from a good request to
 * refused ones, delete up to the archive path it answers. The last test holds the certbot lock
 * that deletion shares with certificate jobs and watches the deletion wait for it.
 */
#include "hosting/hostagent/sites/domains.h"

#include <chrono>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "agent/services_registry.h"
#include "base/files.h"
#include "hosting/hostagent/certs/ssl_issue.h"
#include "hosting/hostagent/init.h"
#include "re2/re2.h"
#include "support/agent_call.h"
#include "support/testenv.h"

namespace {

class DomainActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PANEL_DRYRUN", "1", 1);
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
    // Runs before each test and so several times in one process; the service lists below are
    // compared exactly and must not grow from it.
    hostagent::Init();
  }
  void TearDown() override {
    ::unsetenv("PANEL_DRYRUN");
    ::unsetenv("PANEL_WWW");
  }
  testenv::TempDir dir;
};

TEST_F(DomainActions, EveryActionAndTheHostingServicesAfterStartUp) {
  for (const char* action : {"domain.apply", "domain.delete", "php.versions", "web.default"}) {
    EXPECT_NE(agent::Lookup(action), nullptr) << action;
  }
  EXPECT_EQ(agent::ManagedServices(),
            (std::vector<std::string>{"nginx", "mariadb", "postfix", "dovecot", "fail2ban", "ssh", "cron"}));
  // The managed services plus one FPM service for each PHP version, here the two that test mode
  // reports.
  EXPECT_EQ(agent::EffectiveServices(),
            (std::vector<std::string>{"nginx", "mariadb", "postfix", "dovecot", "fail2ban", "ssh", "cron",
                                      "php8.2-fpm", "php8.3-fpm"}));
  auto versions = testenv::callAction("php.versions", "");
  ASSERT_FALSE(versions.err);
  EXPECT_EQ(versions.value.text, R"(["8.2","8.3"])");
}

TEST_F(DomainActions, ApplyInTestModeMakesTheFoldersAndTheWelcomePage) {
  // Blanks and capitals in the domain are cleaned up first: the user, the folder and the page
  // below carry shop.site.test.
  auto r = testenv::callAction("domain.apply", R"({"domain":" Shop.Site.TEST ","php":"8.3","ssl":true,"docroot":"public/web"})");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.text, R"({"user":"w_shop_site_test"})");
  const std::string root = dir.sub("www/shop.site.test");
  // Both public and the document root inside it are created, along with the folders for logs and
  // uploads.
  for (const char* sub : {"public", "public/web", "logs", "tmp", "tmp/uploads"}) {
    EXPECT_TRUE(base::FileExists(root + "/" + sub)) << sub;
  }
  EXPECT_NE(testenv::ReadText(root + "/public/web/index.html").find("<h1>shop.site.test</h1>"), std::string::npos);
  EXPECT_FALSE(base::FileExists(root + "/public/index.html"));  // public is not the document root
  // No pool, site or link is written in test mode.
  EXPECT_FALSE(base::FileExists(hostagent::sitePath("shop.site.test")));

  // A page of the owner's own stays.
  testenv::WriteText(root + "/public/web/index.html", "eigene Seite");
  ASSERT_FALSE(testenv::callAction("domain.apply", R"({"domain":"shop.site.test","php":"8.3"})").err);
  EXPECT_EQ(testenv::ReadText(root + "/public/web/index.html"), "eigene Seite");
}

TEST_F(DomainActions, ApplyRefusesBeforeWritingAnything) {
  // The first two fail while the parameters are read, an array instead of an object and a number
  // where PHP needs a string. The others are well-formed and fail in validation, each with the
  // message of its own rule.
  struct Case {
    std::string params;
    std::string error;
  } cases[] = {
      {"[1,2]", "ungültige Parameter"},
      {R"({"domain":"a.test","php":8.2})", "ungültige Parameter"},
      {R"({"domain":"localhost","php":"8.2"})", "ungültiger Domainname"},
      {R"({"domain":"a.test","php":"7.4"})", "PHP-Version 7.4 ist nicht installiert"},
      {R"({"domain":"a.test","php":"8.2","nginx_extra":"}"})", "nginx-Direktiven: schließende Klammer } ohne öffnende"},
      {R"({"domain":"a.test","php":"8.2","redirects":[{"from":"/a","to":"/a"}]})", "/a leitet auf sich selbst weiter"},
  };
  for (const auto& c : cases) {
    auto r = testenv::callAction("domain.apply", c.params);
    ASSERT_TRUE(r.err) << c.params;
    EXPECT_EQ(r.err.text(), c.error) << c.params;
  }
  // Checked after the loop, so it covers each refused request for a.test: not even the site's
  // folder may exist.
  EXPECT_FALSE(base::FileExists(dir.sub("www/a.test")));
}

TEST_F(DomainActions, DeleteAnswersTheArchivePath) {
  auto r = testenv::callAction("domain.delete", R"({"domain":"Shop.Test","php":"8.2"})");
  ASSERT_FALSE(r.err) << r.err.text();
  const std::string prefix = "{\"archive\":\"" + dir.sub("www/.deleted/shop.test-");
  // QuoteMeta makes the dots and the brace in the prefix literal. The path ends in a stamp of
  // eight digits, a hyphen and six digits, which changes from run to run and is matched by shape.
  EXPECT_TRUE(RE2::FullMatch(r.value.text, RE2::QuoteMeta(prefix) + "[0-9]{8}-[0-9]{6}\"\\}")) << r.value.text;

  // Deletion lowers capitals, as the call above shows, but does not trim: a leading blank that
  // apply would remove is refused here.
  for (const char* bad : {R"({"domain":" shop.test"})", R"({"domain":"shop"})", R"({})"}) {
    auto e = testenv::callAction("domain.delete", bad);
    ASSERT_TRUE(e.err) << bad;
    EXPECT_EQ(e.err.text(), "ungültiger Domainname");
  }
}

// certbot refuses to start beside another one, and the deletion ignores its
// failure: run at the same time as a certificate job, the certificate stayed.
TEST_F(DomainActions, DeleteWaitsForACertbotThatIsRunning) {
  std::unique_lock<std::mutex> certbot(hostagent::certbotLock());
  // launch::async forces a thread of its own. Under the default policy the call might be deferred
  // until get(), and wait_for would then report deferred instead of a timeout.
  auto deleted = std::async(std::launch::async, [] { return testenv::callAction("domain.delete", R"({"domain":"shop.test"})"); });
  // Still unfinished after 300 ms means that the deletion is waiting for the lock.
  EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "domain.delete ran certbot beside the other certbot";
  // Has to come before get(): the deletion waits for this lock, and get() would wait for the
  // deletion.
  certbot.unlock();
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = deleted.get();
  EXPECT_FALSE(r.err) << r.err.text();
}

}  // namespace
