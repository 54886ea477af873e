// The PHP-versions routes against the real web server and agent in test
// mode: the list with the sites of each version, the jobs and what the
// activity log says about their end.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/os_id.h"
#include "support/panel_for_cases.h"

namespace {

namespace json = base::json;
using testenv::HttpReply;
using testenv::PanelProcess;

// Tests the condition before looking at the clock, so it is tried at least once even with a tiny
// limit. The steady clock keeps changes of the system time from shortening or stretching the wait.
// A slow condition can overrun the limit, as it is not interrupted.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Waits for an entry that equals the text as a whole; a longer entry containing it does not count.
// Polling is needed because a job's entry appears some time after the request was answered.
bool logged(PanelProcess& p, const std::string& text) {
  return waitFor([&] {
    const auto all = p.activityTexts();
    return std::find(all.begin(), all.end(), text) != all.end();
  });
}

// Reads the job id from the reply to a started job. If the body does not parse, the test is marked
// as failed and goes on with whatever id was read.
std::string jobOf(const HttpReply& r) {
  struct J {
    std::string Job;
    static constexpr auto jsonFields() { return std::tuple{json::field("job", &J::Job)}; }
  } j;
  EXPECT_FALSE(json::Unmarshal(r.body, j)) << r.body;
  return j.Job;
}

// Writes the sites straight into the store, which lets a test use versions the agent does not list
// as installed, such as 7.4, or none at all. Sorting afterwards restores the store's order, so
// callers may pass sites in any order.
void addSites(PanelProcess& p, const std::vector<std::pair<std::string, std::string>>& sites) {
  p.editStore([&](store::Data& d) {
    for (const auto& [name, php] : sites) {
      store::Domain s;
      s.Name = name;
      s.PHP = php;
      s.SysUser = "w_" + name;
      d.Domains.push_back(s);
    }
    d.SortDomains();
  });
}

// Looks at the system the tests run on, since some expected job results depend on it.
bool machineHasArchive() {
  const std::string id = hostagent::osID().ID;
  return id == "debian" || id == "ubuntu";
}

class PHPRoutesE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  static testenv::PanelForCases panels_;
  PanelProcess& p = panels_.next();
};
testenv::PanelForCases PHPRoutesE2E::panels_({}, {testenv::kQuickJobPoll});

TEST_F(PHPRoutesE2E, VersionsCarryTheSitesOfEachVersion) {
  // Given out of order on purpose: the 8.2 sites go in as b, c, a and must come back as a, b, c.
  addSites(p, {{"b.test", "8.2"}, {"c.test", "8.2"}, {"a.test", "8.2"}, {"alt.test", "7.4"}, {"leer.test", ""}});
  auto c = p.loggedIn();
  auto r = c->get("/api/php/versions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  struct Reply {
    json::Raw Installed, Available;
    // Both flags start with the opposite of the expected value, so a member missing from the reply
    // fails the checks instead of passing by default.
    bool Repo = true, RepoSupported = false;
    std::string OS;
    std::map<std::string, std::vector<std::string>> Usage;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("installed", &Reply::Installed), json::field("available", &Reply::Available),
                        json::field("repo", &Reply::Repo),           json::field("repo_supported", &Reply::RepoSupported),
                        json::field("os", &Reply::OS),               json::field("usage", &Reply::Usage)};
    }
  } reply;
  ASSERT_FALSE(json::Unmarshal(r.body, reply)) << r.body;
  // Compared as raw text, so the order of the entries and of their members matters too.
  EXPECT_EQ(reply.Installed.text, R"([{"active":true,"version":"8.2"},{"active":true,"version":"8.3"}])");
  EXPECT_EQ(reply.Available.text, R"(["8.2"])");
  EXPECT_FALSE(reply.Repo);
  EXPECT_TRUE(reply.RepoSupported);
  EXPECT_FALSE(reply.OS.empty());
  // Every stored site counts, in store order; 8.3 has none and no member.
  EXPECT_EQ(reply.Usage, (std::map<std::string, std::vector<std::string>>{
                             {"", {"leer.test"}}, {"7.4", {"alt.test"}}, {"8.2", {"a.test", "b.test", "c.test"}}}));

  // Without the agent the whole list is refused with 502, although the sites of each version are
  // known from the store.
  p.stopAgent();
  auto down = c->get("/api/php/versions");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(testenv::ErrorOf(down), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
}

TEST_F(PHPRoutesE2E, InstallAndRemoveJobsEndInTheActivityLog) {
  addSites(p, {{"shop.test", "8.2"}});
  auto c = p.loggedIn();
  // Snapshot of the log, compared again after the refused requests to show that none of them left
  // an entry.
  const auto before = p.activityTexts();

  auto bad = c->post("/api/php/install", R"({"version":"neu"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(testenv::ErrorOf(bad), "ungültige PHP-Version");
  EXPECT_EQ(c->post("/api/php/install", "[").status, 400);

  // A version in use is refused here, before the agent is asked.
  auto used = c->post("/api/php/remove", R"({"version":"8.2"})");
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(testenv::ErrorOf(used), "PHP 8.2 wird noch von Domains verwendet – zuerst umstellen");
  // This must be checked before 8.3 is removed below, because that job writes just such a line to
  // the agent's log.
  EXPECT_EQ(p.agent().logText().find("apt-get -o DPkg::Lock::Timeout=300 remove"), std::string::npos);
  // No site uses 7.4, so the panel's own check lets it through and the refusal comes from the
  // agent.
  auto refused = c->post("/api/php/remove", R"({"version":"7.4"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testenv::ErrorOf(refused), "PHP-Version ist nicht installiert") << "the agent's text";
  EXPECT_EQ(p.activityTexts(), before);

  auto installed = c->post("/api/php/install", R"({"version":"8.2"})");
  // 202 only says that the job was started; its outcome shows up later in the activity log, so the
  // test waits there before starting the next job.
  ASSERT_EQ(installed.status, 202) << installed.body;
  EXPECT_FALSE(jobOf(installed).empty());
  EXPECT_TRUE(logged(p, "PHP installieren 8.2: erfolgreich"));

  auto removed = c->post("/api/php/remove", R"({"version":"8.3"})");
  ASSERT_EQ(removed.status, 202) << removed.body;
  EXPECT_TRUE(logged(p, "PHP entfernen 8.3: erfolgreich"));
  EXPECT_NE(p.agent().logText().find("[test] apt-get -o DPkg::Lock::Timeout=300 "
                                     "remove --purge -y -q"), std::string::npos);

  // 8.3 is not among the available versions, yet the request is accepted: the failure happens
  // inside the job and reaches the log together with its reason.
  if (machineHasArchive()) {
    auto missing = c->post("/api/php/install", R"({"version":"8.3"})");
    ASSERT_EQ(missing.status, 202) << missing.body;
    EXPECT_TRUE(logged(p, "PHP installieren 8.3 fehlgeschlagen: PHP 8.3 ist für dieses System nicht verfügbar"))
        << base::Join(p.activityTexts(), "\n");
  }
}

TEST_F(PHPRoutesE2E, ArchiveJobIsRecordedOnlyWhenDone) {
  PanelProcess own({"PANEL_TEST_REPO_UNSUPPORTED=1"}, {testenv::kQuickJobPoll});  // an agent of its own
  auto c = own.loggedIn();
  auto before = own.activityTexts();
  auto r = c->post("/api/php/repo", "");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string id = jobOf(r);
  std::string status;
  // Ends as soon as the reply no longer says running. An error reply would end it too, so the
  // check for failed below is needed.
  ASSERT_TRUE(waitFor([&] {
    status = c->get("/api/jobs/" + id).body;
    return status.find("running") == std::string::npos;
  }));
  EXPECT_NE(status.find("failed"), std::string::npos) << status;
  // A job started after the failed one ended is watched later, so its
  // entry comes after the failed job's would have.
  ASSERT_EQ(c->post("/api/php/install", R"({"version":"8.2"})").status, 202);
  ASSERT_TRUE(logged(own, "PHP installieren 8.2: erfolgreich"));
  // The newest entry comes first. Comparing the whole list then shows that the install added one
  // entry and the failed archive job none.
  before.insert(before.begin(), "PHP installieren 8.2: erfolgreich");
  EXPECT_EQ(own.activityTexts(), before);
}

TEST_F(PHPRoutesE2E, ArchiveSetUp) {
  if (hostagent::osID().ID != "debian") GTEST_SKIP() << "the archive's Debian side";
  auto c = p.loggedIn();
  auto r = c->post("/api/php/repo", "{}");
  ASSERT_EQ(r.status, 202) << r.body;
  // Waiting for this entry first means the job has finished, so its lines are in the agent's log
  // by the time that is read.
  EXPECT_TRUE(logged(p, "PHP-Repository (Kopa) eingerichtet")) << base::Join(p.activityTexts(), "\n");
  const std::string log = p.agent().logText();
  EXPECT_NE(log.find("[test] lade https://"), std::string::npos) << log;
  EXPECT_NE(log.find("[test] schreibe /etc/apt/sources.list.d/php.list"), std::string::npos) << log;
}

}  // namespace
