// The website routes against the real web server and agent in test mode.
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "support/panel_for_cases.h"

namespace {

using testenv::PanelProcess;


// Reads the saved document instead of asking the API, so a test can hold a route's answer against
// what was really stored. The parse result is dropped, which is why callers assert the size before
// they index into the list.
std::vector<store::Domain> storedSites(PanelProcess& p) {
  store::Data d;
  (void)base::json::Unmarshal(p.storeText(), d);
  return d.Domains;
}

// Counts over the whole log so far, so one number says little: take it before and after a request
// and compare. The name must be in its stored, lower-case form. The fixed text on both sides pins
// the full name, so a line for a.shop.example.test does not count towards shop.example.test.
size_t applies(PanelProcess& p, const std::string& name) {
  // Each domain.apply writes the site's nginx file; in test mode that is a log line.
  const std::string marker = "schreibe /etc/nginx/sites-available/kovra-" + name + ".conf";
  const std::string log = p.agent().logText();
  size_t n = 0;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++n;
  return n;
}

// The panels are shared by the suite and stopped once after its last test. GoogleTest builds a new
// fixture object for each test, so the initialiser of p calls next() once per test; the cases that
// begin by expecting an empty site list depend on getting a panel without sites.
class SitesE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  static testenv::PanelForCases panels_;
  PanelProcess& p = panels_.next();
};
testenv::PanelForCases SitesE2E::panels_;

TEST_F(SitesE2E, CreateNormalisesRefusesDuplicatesAndIgnoresExtraKeys) {
  auto c = p.loggedIn();
  auto empty = c->get("/api/domains");
  EXPECT_EQ(empty.body, "{\"domains\":[]}\n");

  // Padding and capitals must be cleaned up before saving. Of the remaining keys only php and www
  // may take effect: ssl, cert_name and docroot are sent to show that a caller cannot claim a
  // certificate or choose a folder while creating a site.
  auto made = c->post("/api/domains",
                      R"({"domain":"  Shop.Example.TEST ","php":"8.2","www":true,"ssl":true,"cert_name":"x.test","docroot":"public/x"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body, "{\"ok\":true}\n");
  auto sites = storedSites(p);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].Name, "shop.example.test");
  EXPECT_EQ(sites[0].PHP, "8.2");
  EXPECT_TRUE(sites[0].WWW);
  EXPECT_FALSE(sites[0].SSL);
  EXPECT_EQ(sites[0].CertName, "");
  EXPECT_EQ(sites[0].DocRoot, "");
  EXPECT_EQ(sites[0].SysUser, "w_shop_example_test");
  EXPECT_NE(p.storeText().find("Domain shop.example.test angelegt"), std::string::npos);

  // The duplicate has to be refused before the agent is asked for anything, so the count of
  // written nginx files must not move.
  const size_t before = applies(p, "shop.example.test");
  auto dup = c->post("/api/domains", R"({"domain":"shop.example.test","php":"8.2"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(testenv::ErrorOf(dup), "Domain ist bereits angelegt");
  EXPECT_EQ(applies(p, "shop.example.test"), before);

  auto bad = c->post("/api/domains", R"({"domain":"nicht gültig","php":"8.2"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(testenv::ErrorOf(bad), "Bitte einen gültigen Domainnamen eingeben");
  // A number where a string belongs fails while the body is decoded, hence a different message
  // from the one for a badly formed name.
  auto broken = c->post("/api/domains", R"({"domain":5})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(testenv::ErrorOf(broken), "ungültige Anfrage");

  // Creation lower-cases the name, but the lookup by path does not: the capital S finds nothing.
  EXPECT_EQ(c->get("/api/domains/Shop.example.test").status, 404);
  auto noHeader = p.loggedIn();
  // The site still exists here, so 403 shows that the missing header stops the request, not an
  // unknown name.
  noHeader->panelHeader = false;
  EXPECT_EQ(noHeader->request("DELETE", "/api/domains/shop.example.test", "", {}).status, 403);
}

TEST_F(SitesE2E, ListFollowsEveryStoreChange) {
  auto c = p.loggedIn();
  // Builds the expected answer from the store at the moment of the call, including the trailing
  // newline. Comparing after each change would expose a list that was kept from an earlier
  // request.
  auto stored = [this] {
    return base::json::Marshal(base::json::Object().set("domains", storedSites(p))) + "\n";
  };
  EXPECT_EQ(c->get("/api/domains").body, "{\"domains\":[]}\n");
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"a.test","php":"8.2"})").status, 201);
  auto one = c->get("/api/domains").body;
  EXPECT_EQ(one, stored());
  EXPECT_NE(one.find("\"a.test\""), std::string::npos);
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"b.test","php":"8.2"})").status, 201);
  auto two = c->get("/api/domains").body;
  EXPECT_EQ(two, stored());
  EXPECT_NE(two.find("\"b.test\""), std::string::npos);
  ASSERT_EQ(c->post("/api/domains/a.test/php", R"({"php":"8.3"})").status, 200);
  auto switched = c->get("/api/domains").body;
  EXPECT_EQ(switched, stored());
  // Matching the store is not enough here: if the PHP switch had saved nothing, both sides would
  // still agree on the old text.
  EXPECT_NE(switched, two);
  ASSERT_EQ(c->request("DELETE", "/api/domains/b.test", "", {}).status, 200);
  auto left = c->get("/api/domains").body;
  EXPECT_EQ(left, stored());
  EXPECT_EQ(left.find("\"b.test\""), std::string::npos);
}

TEST_F(SitesE2E, ParallelCreationsOfOneNameLeaveOneRecord) {
  // One slot per thread, so the results need no lock. The clients log in before any thread starts,
  // which leaves only the creations to race.
  std::vector<long> statuses(6);
  std::vector<std::unique_ptr<testenv::HttpClient>> clients;
  for (size_t i = 0; i < statuses.size(); ++i) clients.push_back(p.loggedIn());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = clients[i]->post("/api/domains", R"({"domain":"race.test","php":"8.2"})").status;
    });
  }
  for (auto& t : threads) t.join();
  // One 201 and five 400s account for all six requests, so no loser may end in a server error or a
  // false success.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 5);
  EXPECT_EQ(storedSites(p).size(), 1u);
}

// Dots and hyphens both become underscores in the user name, so a-b.test and a.b.test each lead to
// w_a_b_test. The names differ, so this is no duplicate domain, and the answer is 409 instead of
// 400.
TEST_F(SitesE2E, OneLinuxUserNeverServesTwoSites) {
  auto c = p.loggedIn();
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"a-b.test","php":"8.2"})").status, 201);
  auto clash = c->post("/api/domains", R"({"domain":"a.b.test","php":"8.2"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(testenv::ErrorOf(clash), "Der Systembenutzer w_a_b_test gehört bereits zu a-b.test");
  EXPECT_EQ(storedSites(p).size(), 1u);
}

TEST_F(SitesE2E, WildcardParentDetailDeleteAndDashboard) {
  auto c = p.loggedIn();
  auto dash = c->get("/api/dashboard");
  for (const char* key : {"\"domains\":{\"ssl\":0,\"total\":0}", "\"sites\":[]", "\"certs\":[]",
                          "\"backup\":{\"config\":null,\"last\":null}", "\"databases\":0", "\"crons\":0"}) {
    EXPECT_NE(dash.body.find(key), std::string::npos) << key << " in " << dash.body;
  }

  ASSERT_EQ(c->post("/api/domains", R"({"domain":"example.test","php":"8.3"})").status, 201);
  // Puts the wildcard certificate, cron job and database straight into the store, so none has to
  // be issued or created first. The backup_last text is deliberately not JSON: the dashboard must
  // then show null for it and still answer.
  p.editStore([](store::Data& d) {
    d.Domains[0].SSL = true;
    d.Domains[0].Wildcard = true;
    d.Domains[0].DocRoot = "public/app/web";
    store::Cron cron;
    cron.ID = "abc123";
    cron.Domain = "example.test";
    cron.Enabled = true;
    d.Crons.push_back(cron);
    store::Database db;
    db.Name = "shopdb";
    db.Domain = "example.test";
    d.DBs.push_back(db);
    d.Settings["backup"] = R"({"schedule": {"mode": "daily"}})";
    d.Settings["backup_last"] = "kein json";
  });
  c = p.loggedIn();
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"shop.example.test","php":"8.3"})").status, 201);
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"a.shop.example.test","php":"8.3"})").status, 201);
  // The list is sorted by name: a.shop.example.test, example.test, shop.example.test. A wildcard
  // covers a single label, so shop.example.test takes over the parent's certificate while
  // a.shop.example.test, two labels below, stays without SSL.
  auto sites = storedSites(p);
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].Name, "a.shop.example.test");
  EXPECT_FALSE(sites[0].SSL);
  EXPECT_EQ(sites[2].Name, "shop.example.test");
  EXPECT_TRUE(sites[2].SSL);
  EXPECT_EQ(sites[2].CertName, "example.test");
  EXPECT_FALSE(sites[2].SSLDate.IsZero());

  dash = c->get("/api/dashboard");
  for (const char* key : {"\"domains\":{\"ssl\":2,\"total\":3}", "\"databases\":1", "\"crons\":1",
                          "\"backup\":{\"config\":{\"schedule\":{\"mode\":\"daily\"}},\"last\":null}",
                          "{\"name\":\"shop.example.test\",\"ssl\":true,\"php\":\"8.3\",\"www\":false,\"sftp\":false,"
                          "\"forward\":false,\"docroot\":\"\"}"}) {
    EXPECT_NE(dash.body.find(key), std::string::npos) << key << " in " << dash.body;
  }

  auto detail = c->get("/api/domains/example.test");
  ASSERT_EQ(detail.status, 200);
  EXPECT_NE(detail.body.find("\"paths\":{\"root\":\"/var/www/example.test\",\"public\":\"/var/www/example.test/public/app/web\","
                             "\"logs\":\"/var/www/example.test/logs\"}"),
            std::string::npos)
      << detail.body;
  for (const char* key : {"\"php_versions\":[", "\"php_fields\":[", "\"databases\":[{\"name\":\"shopdb\"",
                          "\"redirect_codes\":[", "\"exec_funcs\":[", "\"domain\":{\"name\":\"example.test\""}) {
    EXPECT_NE(detail.body.find(key), std::string::npos) << key;
  }
  auto other = c->get("/api/domains/a.shop.example.test");
  EXPECT_NE(other.body.find("\"databases\":null"), std::string::npos);
  EXPECT_NE(other.body.find("\"public\":\"/var/www/a.shop.example.test/public\""), std::string::npos);

  // The parent's certificate is still used by shop.example.test, so that site must go first; only
  // then does the same request succeed.
  auto inUse = c->request("DELETE", "/api/domains/example.test", "", {});
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(testenv::ErrorOf(inUse),
            "Das Zertifikat von example.test wird noch von shop.example.test genutzt – diese zuerst umstellen oder löschen");

  ASSERT_EQ(c->request("DELETE", "/api/domains/shop.example.test", "", {}).status, 200);
  auto gone = c->request("DELETE", "/api/domains/example.test", "", {});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_NE(gone.body.find("\"archive\":"), std::string::npos);
  store::Data d;
  // Asserting a good parse matters, because a failed one could also leave the cron list empty.
  // Deleting the site removes its cron job but keeps the database record, still naming the old
  // domain.
  ASSERT_FALSE(base::json::Unmarshal(p.storeText(), d));
  ASSERT_EQ(d.Domains.size(), 1u);
  EXPECT_TRUE(d.Crons.empty());
  ASSERT_EQ(d.DBs.size(), 1u);
  EXPECT_EQ(d.DBs[0].Domain, "example.test");
  EXPECT_EQ(c->request("DELETE", "/api/domains/example.test", "", {}).status, 404);
}

}  // namespace
