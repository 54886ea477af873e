// The database routes through the real web server and agent in test mode:
// registered behind the session guard, answered from the agent's sample
// data, and the setup job run to its end.
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "re2/re2.h"
#include "support/panel_for_cases.h"

namespace {

using testenv::PanelProcess;

using testenv::JSONMember;

// The panels belong to the suite, not to the single test: panels_ is static, and each test takes
// its panel from next() when its fixture is constructed. They are stopped once, after the last
// test of the suite.
class DatabasesE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  static testenv::PanelForCases panels_;
  PanelProcess& p = panels_.next();
};
testenv::PanelForCases DatabasesE2E::panels_({}, {testenv::kQuickJobPoll});

TEST_F(DatabasesE2E, RoutesWorkAgainstTheTestModeAgent) {
  auto anon = p.client();
  EXPECT_EQ(anon->get("/api/databases").status, 401);
  auto c = p.loggedIn();
  auto empty = c->get("/api/databases");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body,
            R"({"status":{"installed":true,"running":true,"version":"10.11.11-MariaDB","pma":false,"pma_version":"","port":8444},"databases":[],"domains":[]})"
            "\n");

  auto made = c->post("/api/databases", R"({"name":"shop"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(JSONMember(made.body, "host"), "localhost");
  // The request names no password, so the server makes one of 20 characters.
  EXPECT_EQ(JSONMember(made.body, "password").size(), 20u);
  auto list = c->get("/api/databases");
  EXPECT_NE(list.body.find(R"("name":"shop","user":"shop")"), std::string::npos) << list.body;
  EXPECT_EQ(JSONMember(c->get("/api/dashboard").body, "databases"), "1");

  // Without the panel header a changing request is refused with 403 in spite of the valid session.
  // The database survives it, as the password change and the delete that follow show.
  c->panelHeader = false;
  EXPECT_EQ(c->request("DELETE", "/api/databases/shop", "", {}).status, 403);
  c->panelHeader = true;
  auto pw = c->post("/api/databases/shop/password", "{}");
  EXPECT_EQ(pw.status, 200) << pw.body;
  auto gone = c->request("DELETE", "/api/databases/shop", "", {});
  ASSERT_EQ(gone.status, 200) << gone.body;
  // The folder is quoted because its path may hold characters with a meaning in a pattern. A
  // matching file name is shop-20250101-120000.sql.gz.
  EXPECT_TRUE(RE2::FullMatch(JSONMember(gone.body, "archive"),
                             RE2::QuoteMeta(p.dir().sub("data")) + R"(/db-archive/shop-\d{8}-\d{6}\.sql\.gz)"))
      << gone.body;
  EXPECT_EQ(c->request("DELETE", "/api/databases/shop", "", {}).status, 404);
}

TEST_F(DatabasesE2E, SetupJobRunsThroughInTestMode) {
  auto c = p.loggedIn();
  auto started = c->post("/api/databases/setup", "");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = JSONMember(started.body, "job");
  std::string status, log;
  // Ends at the first status other than "running", or after 200 rounds, about ten seconds of
  // waiting. An empty status counts as not finished.
  for (int i = 0; i < 200 && (status.empty() || status == "running"); ++i) {
    auto job = c->get("/api/jobs/" + id);
    status = JSONMember(job.body, "status");
    log = JSONMember(job.body, "log");
    if (status == "running") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "done") << log;
  EXPECT_NE(log.find("phpMyAdmin 5.2.2 ist erreichbar unter https://<server>:8444"), std::string::npos) << log;
  // The activity entry can reach the store later than the job reports "done", so it gets a wait of
  // its own, up to about ten seconds.
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    logged = p.storeText().find("MariaDB und phpMyAdmin eingerichtet") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(logged);
}

}  // namespace
