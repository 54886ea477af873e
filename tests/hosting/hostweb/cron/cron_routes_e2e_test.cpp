// The cron routes of a site and the start-up refresh against the real web
// server and agent in test mode: what is stored, logged, sent and answered.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/identity.h"
#include "base/json.h"
#include "re2/re2.h"
#include "support/panel_process.h"
#include "support/stored_outcome.h"

namespace {

using testenv::HttpReply;
using testenv::PanelProcess;

// Polls cond every 50 ms and returns true as soon as it holds. The condition is tested before the
// clock, so it is evaluated at least once even with a limit of zero. False means the limit ran
// out, which is a failure for most callers but the wanted result where a test shows that nothing
// changes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Builds a record that goes straight into the store through editStore, past the checks and the
// normalising of the routes. That is how a test gets a command in a form that a save would have
// rewritten. A caller that needs another type than cmd sets it on the record afterwards.
store::Cron record(const std::string& id, const std::string& domain, const std::string& command = "true") {
  store::Cron c;
  c.ID = id;
  c.Domain = domain;
  c.Schedule = "* * * * *";
  c.Type = "cmd";
  c.Command = command;
  c.Enabled = true;
  c.Created = base::Time::Now();
  return c;
}

class CronRoutesE2E : public ::testing::Test {
 protected:
  // A failed ASSERT in here ends SetUp, and gtest then skips the test body, so the tests can rely
  // on both sites being there.
  void SetUp() override {
    // The start-up refresh would render the sites' jobs once more in the
    // middle of a test; it has its own test below.
    p.editStore([](store::Data& d) { d.Settings["crons_level"] = base::BuildLevel; });
    c = p.loggedIn();
    for (const char* name : {"web.test", "other.test"}) {
      // The version given here comes back as "php" in the cron list and goes into the rendering of
      // the site, where the agent checks it.
      auto made = c->post("/api/domains", std::string(R"({"domain":")") + name + R"(","php":"8.2"})");
      ASSERT_EQ(made.status, 201) << made.body;
    }
  }

  // Reads the saved store, not an answer of the API, and keeps the store's order. Checks on now[0]
  // or back() are therefore checks on the order in which the records are saved.
  std::vector<store::Cron> jobs(const std::string& domain) {
    std::vector<store::Cron> out;
    for (const auto& j : p.stored().Crons)
      if (j.Domain == domain) out.push_back(j);
    return out;
  }

  // The record a save answered.
  static store::Cron answered(const HttpReply& r) {
    // Unmarshal returns an error that counts as false when all went well. EXPECT is used because
    // gtest's ASSERT macros work only in functions that return void; after a failure the caller
    // still gets a record, with whatever was decoded.
    store::Cron rec;
    EXPECT_FALSE(base::json::Unmarshal(r.body, rec)) << r.body;
    return rec;
  }

  std::string www() const { return p.dir().sub("www"); }
  // The key is the site's name with the dot replaced, as in web_test for web.test, and callers
  // pass it in that form. With the id a1b2c3 the path ends in opt/cron/web_test--a1b2c3.sh.
  std::string script(const std::string& key, const std::string& id) const {
    return p.dir().sub("opt/cron/" + key + "--" + id + ".sh");
  }

  // Declared before the client, so it is destroyed after it: the client goes away while the server
  // it talks to still exists.
  PanelProcess p;
  std::unique_ptr<testenv::HttpClient> c;
};

TEST_F(CronRoutesE2E, JobsAreCreatedChangedListedAndDeletedThroughTheAgent) {
  auto empty = c->get("/api/domains/web.test/cron");
  EXPECT_EQ(empty.status, 200);
  // The whole body is compared, so a site without jobs has to answer an empty array, not null, and
  // the line break at the end counts too.
  EXPECT_EQ(empty.body, "{\"crons\":[],\"php\":\"8.2\",\"user\":\"w_web_test\"}\n");

  auto made = c->post("/api/domains/web.test/cron",
                      R"({"schedule":" */5   *  * * * ","type":"php","command":"php8.3 )" + www() +
                          R"(/web.test/public/cron.php  --quiet","enabled":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  const store::Cron first = answered(made);
  // The server makes the id; the request carries none. The later edit and delete paths are built
  // from it.
  EXPECT_TRUE(RE2::FullMatch(first.ID, "[a-f0-9]{6}")) << first.ID;
  EXPECT_EQ(first.Domain, "web.test");
  EXPECT_EQ(first.Schedule, "*/5 * * * *");
  EXPECT_EQ(first.Command, "public/cron.php --quiet");
  EXPECT_TRUE(first.Enabled);
  EXPECT_FALSE(first.Created.IsZero());
  EXPECT_EQ(p.lastActivity(), "Cronjob für web.test angelegt (*/5 * * * *)");
  // In test mode the agent logs "schreibe" with the path. One save gives two kinds of file: a
  // script for the job itself and one cron file for the whole site.
  const std::string agentLog = p.agent().logText();
  EXPECT_NE(agentLog.find("[test] schreibe " + script("web_test", first.ID)), std::string::npos) << agentLog;
  EXPECT_NE(agentLog.find("[test] schreibe /etc/cron.d/kovra-web_test"), std::string::npos) << agentLog;

  // A disabled job is accepted and stored like an enabled one, and it counts as one of the site's
  // jobs below.
  auto second = c->post("/api/domains/web.test/cron",
                        R"({"schedule":"@daily","type":"url","command":"https://web.test/cron?a=1&b=2","enabled":false})");
  ASSERT_EQ(second.status, 200) << second.body;
  const store::Cron other = answered(second);
  EXPECT_NE(other.ID, first.ID);
  ASSERT_EQ(c->post("/api/domains/other.test/cron", R"({"schedule":"@hourly","type":"cmd","command":"true"})").status,
            200);

  // An edit keeps the job's place, id and creation time.
  auto edited = c->post("/api/domains/web.test/cron/" + first.ID,
                        R"({"schedule":"0 3 * * mon-fri","type":"cmd","command":" php artisan schedule:run ","enabled":false})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  const store::Cron changed = answered(edited);
  EXPECT_EQ(changed.ID, first.ID);
  EXPECT_EQ(changed.Command, "php artisan schedule:run");
  EXPECT_TRUE(changed.Created == first.Created);
  EXPECT_EQ(p.lastActivity(), "Cronjob für web.test geändert (0 3 * * mon-fri)");
  // Before the edit the store held first, other and then the job of other.test. The save takes out
  // the records of web.test and appends them again in their own order, so other.test comes first
  // and first stays ahead of other.
  auto now = jobs("web.test");
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].ID, first.ID);
  EXPECT_EQ(now[1].ID, other.ID);
  EXPECT_EQ(p.stored().Crons.front().Domain, "other.test") << "a save puts the site's records after the others";

  auto listed = c->get("/api/domains/web.test/cron");
  // The reply has a "crons" member like the store's data, so store::Data serves to decode it. The
  // php and user members beside it do not stop the decoding.
  store::Data shape;
  ASSERT_FALSE(base::json::Unmarshal(listed.body, shape));
  ASSERT_EQ(shape.Crons.size(), 2u);
  EXPECT_EQ(shape.Crons[0].Schedule, "0 3 * * mon-fri");
  EXPECT_FALSE(shape.Crons[0].Enabled);

  // Deleting an id the site does not have still renders the site again.
  const size_t writes = testenv::Occurrences(p.agent().logText(), "[test] schreibe /etc/cron.d/kovra-web_test");
  auto unknown = c->request("DELETE", "/api/domains/web.test/cron/ffffff", "", {});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"ok\":true}\n");
  // Counted instead of searched for, because the earlier saves have already left the same line in
  // the log. Only one more than before proves that this request wrote the file.
  EXPECT_EQ(testenv::Occurrences(p.agent().logText(), "[test] schreibe /etc/cron.d/kovra-web_test"), writes + 1);
  EXPECT_EQ(p.lastActivity(), "Cronjob von web.test gelöscht");
  EXPECT_EQ(jobs("web.test").size(), 2u);

  // After this delete the site still has one job, so its cron file stays in use. The next delete
  // takes the last one, and that is what turns the writing of the file into its removal.
  ASSERT_EQ(c->request("DELETE", "/api/domains/web.test/cron/" + first.ID, "", {}).status, 200);
  ASSERT_EQ(c->request("DELETE", "/api/domains/web.test/cron/" + other.ID, "", {}).status, 200);
  EXPECT_TRUE(jobs("web.test").empty());
  EXPECT_EQ(jobs("other.test").size(), 1u);
  // The last one gone, the site's file goes (its scripts with it, which
  // test mode never made).
  const std::string log = p.agent().logText();
  EXPECT_NE(log.find("[test] lösche /etc/cron.d/kovra-web_test"), std::string::npos) << log;
}

TEST_F(CronRoutesE2E, RefusalsLeaveTheStoreAndTheServerAlone) {
  ASSERT_EQ(c->post("/api/domains/web.test/cron", R"({"schedule":"@daily","type":"cmd","command":"true"})").status, 200);
  // A valid id of web.test, used below with a site that does not exist, so that only the site can
  // be the reason for the refusal.
  const std::string id = jobs("web.test").at(0).ID;
  // A well-formed id of a job that does exist, but under the other site. An edit through web.test
  // has to answer as if there were no such job.
  const std::string otherID = answered(c->post("/api/domains/other.test/cron",
                                               R"({"schedule":"@daily","type":"cmd","command":"true"})"))
                                  .ID;
  // Counts the writes of every file, scripts as well as cron files, after the two jobs are in
  // place.
  const size_t writes = testenv::Occurrences(p.agent().logText(), "[test] schreibe");
  // The rows also fix the order of the checks. An unknown site answers 404 even when the body "{}"
  // holds no usable job. An id of the wrong form such as xyz is a 400, while ffffff has the right
  // form and is a 404 because no job has it. The run and log routes have their own text for a
  // malformed id.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/domains/weg.test/cron", "", 404, "Domain nicht gefunden"},
      {"POST", "/api/domains/weg.test/cron", "{}", 404, "Domain nicht gefunden"},
      {"POST", "/api/domains/weg.test/cron/" + id, "{}", 404, "Domain nicht gefunden"},
      {"DELETE", "/api/domains/weg.test/cron/" + id, "", 404, "Domain nicht gefunden"},
      {"POST", "/api/domains/weg.test/cron/" + id + "/run", "{}", 404, "Domain nicht gefunden"},
      {"GET", "/api/domains/weg.test/cron/" + id + "/log", "", 404, "Domain nicht gefunden"},
      {"POST", "/api/domains/web.test/cron", "[", 400, "ungültige Anfrage"},
      {"POST", "/api/domains/web.test/cron", R"({"schedule":"99 * * * *","type":"cmd","command":"true"})", 400,
       "ungültiger Zeitplan: Minute \"99\" – erlaubt sind 0–59"},
      {"POST", "/api/domains/web.test/cron", R"({"schedule":"0 0 * * *","type":"php","command":"/etc/x.php"})", 400,
       "PHP-Skript bitte relativ zum Domain-Ordner angeben, z. B. public/bin/cron.php"},
      {"POST", "/api/domains/web.test/cron", R"({"schedule":"0 0 * * *","type":"sh","command":"true"})", 400,
       "unbekannter Cronjob-Typ"},
      {"POST", "/api/domains/web.test/cron/xyz", R"({"schedule":"@daily","type":"cmd","command":"true"})", 400,
       "ungültige Cronjob-ID"},
      {"POST", "/api/domains/web.test/cron/ffffff", R"({"schedule":"@daily","type":"cmd","command":"true"})", 404,
       "Cronjob nicht gefunden"},
      {"POST", "/api/domains/web.test/cron/" + otherID, R"({"schedule":"@daily","type":"cmd","command":"true"})", 404,
       "Cronjob nicht gefunden"},
      {"POST", "/api/domains/web.test/cron/xyz/run", "{}", 400, "ungültige Angaben"},
      {"GET", "/api/domains/web.test/cron/xyz/log", "", 400, "ungültige Angaben"},
  };
  const auto before = p.stored().Crons;
  for (const auto& k : cases) {
    auto r = c->request(k.method, k.path, k.body, {});
    // EXPECT lets the loop go on after a wrong row, and the method and path in the message tell
    // which row it was.
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << r.body;
    EXPECT_EQ(testenv::ErrorOf(r), k.error) << k.method << " " << k.path;
  }
  // Both lists are compared as JSON text, which covers the fields and the order of the records in
  // one check.
  EXPECT_EQ(base::json::Marshal(p.stored().Crons), base::json::Marshal(before));
  EXPECT_EQ(testenv::Occurrences(p.agent().logText(), "[test] schreibe"), writes) << "nothing went to the agent";

  // Without a session every route is closed.
  auto anon = p.client();
  EXPECT_EQ(anon->get("/api/domains/web.test/cron").status, 401);
  EXPECT_EQ(anon->post("/api/domains/web.test/cron/" + id + "/run", "{}").status, 401);

  // The agent's refusal reaches the user and keeps the store as it was.
  p.editStore([](store::Data& d) {
    // Recorded again for the same reason as in SetUp: a refresh at this start would render the
    // sites while the test counts on a quiet store.
    d.Settings["crons_level"] = base::BuildLevel;
    // An empty version makes the agent refuse to render the site, although the request itself is
    // in order. The cast relies on FindDomain finding web.test, which SetUp created.
    d.Domains[static_cast<size_t>(d.FindDomain("web.test"))].PHP = "";
  });
  // After a store edit the tests log in anew before they send further requests.
  c = p.loggedIn();
  const auto kept = p.stored().Crons;
  auto refused = c->post("/api/domains/web.test/cron", R"({"schedule":"@daily","type":"cmd","command":"true"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testenv::ErrorOf(refused), "ungültige PHP-Version");
  // The same delete of an unknown id answers 200 in the first test. Here it fails, because it
  // renders the site too and the agent refuses that.
  auto refusedDelete = c->request("DELETE", "/api/domains/web.test/cron/ffffff", "", {});
  EXPECT_EQ(refusedDelete.status, 400);
  EXPECT_EQ(base::json::Marshal(p.stored().Crons), base::json::Marshal(kept));
}

TEST_F(CronRoutesE2E, FiftyJobsPerSiteRunAndLog) {
  p.editStore([](store::Data& d) {
    d.Settings["crons_level"] = base::BuildLevel;
    // Placed in the store directly, which fills the site to its limit without fifty requests.
    for (int i = 0; i < 50; ++i) {
      char id[8];
      // Gives a00000 to a00049. Each has six characters from the hex digits, the form the routes
      // accept as an id, and fits the buffer with its closing zero.
      std::snprintf(id, sizeof id, "a%05d", i);
      d.Crons.push_back(record(id, "web.test"));
    }
  });
  c = p.loggedIn();
  auto full = c->post("/api/domains/web.test/cron", R"({"schedule":"@daily","type":"cmd","command":"true"})");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(testenv::ErrorOf(full), "maximal 50 Cronjobs pro Domain");
  // At the limit an edit still passes, since it replaces a record and the count stays at 50.
  // a00049 was added last and keeps its place, so back() finds it.
  auto edit = c->post("/api/domains/web.test/cron/a00049", R"({"schedule":"@daily","type":"cmd","command":"false"})");
  EXPECT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(jobs("web.test").size(), 50u);
  EXPECT_EQ(jobs("web.test").back().Command, "false");
  EXPECT_EQ(c->post("/api/domains/other.test/cron", R"({"schedule":"@daily","type":"cmd","command":"true"})").status,
            200)
      << "the limit is per site";

  // Run at once: the agent's job, an activity entry; the log of a job that never ran.
  auto ran = c->post("/api/domains/web.test/cron/a00001/run", "{}");
  // 202 says that the run was started as a job of the agent; the answer carries the job's id and
  // does not wait for the end.
  EXPECT_EQ(ran.status, 202) << ran.body;
  EXPECT_TRUE(RE2::FullMatch(ran.body, R"(\{"job":"[0-9]+-[0-9]+"\}\n)")) << ran.body;
  EXPECT_EQ(p.lastActivity(), "Cronjob von web.test manuell ausgeführt");
  auto log = c->get("/api/domains/web.test/cron/a00001/log");
  EXPECT_EQ(log.status, 200);
  // A job without a log is no error: the answer is 200 with an empty text.
  EXPECT_EQ(log.body, "{\"log\":\"\"}\n");
}

TEST_F(CronRoutesE2E, DeletingTheSiteRemovesItsJobsOnTheServerAndInTheStore) {
  ASSERT_EQ(c->post("/api/domains/web.test/cron", R"({"schedule":"@daily","type":"cmd","command":"true"})").status, 200);
  ASSERT_EQ(c->post("/api/domains/other.test/cron", R"({"schedule":"@daily","type":"cmd","command":"true"})").status,
            200);
  const std::string id = jobs("web.test").at(0).ID;
  // Only the site is deleted here, with no request to its cron routes. Its jobs and its cron file
  // have to go along with it, while the job of other.test stays.
  ASSERT_EQ(c->request("DELETE", "/api/domains/web.test", "", {}).status, 200);
  EXPECT_TRUE(jobs("web.test").empty());
  EXPECT_EQ(jobs("other.test").size(), 1u);
  const std::string log = p.agent().logText();
  EXPECT_NE(log.find("[test] lösche /etc/cron.d/kovra-web_test"), std::string::npos) << log;
}

// The refresh at start-up: commands normalised anew, every site with jobs
// rendered again, and the build level recorded only when all of them were.
TEST_F(CronRoutesE2E, StartUpRefreshRecordsTheLevelOnlyWhenEverySiteWasRendered) {
  // The local name hides the fixture's function of the same name, which is why the call goes
  // through this.
  const std::string www = this->www();
  p.editStore([&](store::Data& d) {
    // Takes back what SetUp recorded, so the next start finds no level and runs the refresh.
    d.Settings.erase("crons_level");
    d.Crons.push_back(record("aaa111", "web.test", "php8.3 " + www + "/web.test/public/a.php"));
    // Has to come before the next push_back, while back() is still the record of web.test. Only as
    // a php job is its command reduced to public/a.php.
    d.Crons.back().Type = "php";
    d.Crons.push_back(record("bbb222", "other.test"));
    // No valid version, so the agent refuses this one site. The refresh then meets one site that
    // works and one that fails.
    d.Domains[static_cast<size_t>(d.FindDomain("other.test"))].PHP = "kaputt";
  });
  // The refresh is not finished when the store edit returns. Its message about the next attempt
  // shows that it has been through the sites, and the checks below depend on that.
  ASSERT_TRUE(waitFor([&] { return p.serveLog().find("nächster Versuch beim nächsten Start") != std::string::npos; }))
      << p.serveLog();
  EXPECT_NE(p.serveLog().find("Cronjobs von other.test nicht neu geschrieben: ungültige PHP-Version"), std::string::npos);
  auto d = p.stored();
  EXPECT_EQ(d.Settings.count("crons_level"), 0u);
  // The failure of other.test does not hold back web.test: its command is normalised and saved and
  // its script written, even though the level stays unrecorded.
  EXPECT_EQ(jobs("web.test").at(0).Command, "public/a.php");
  EXPECT_NE(p.agent().logText().find("[test] schreibe " + script("web_test", "aaa111")), std::string::npos);

  // The next start tries again, and records the level once all went through.
  p.editStore([](store::Data& d) { d.Domains[static_cast<size_t>(d.FindDomain("other.test"))].PHP = "8.2"; });
  ASSERT_TRUE(waitFor([&] { return p.stored().Settings.count("crons_level") == 1; })) << p.serveLog();
  EXPECT_EQ(p.stored().Settings["crons_level"], base::BuildLevel);
  EXPECT_NE(p.agent().logText().find("[test] schreibe " + script("other_test", "bbb222")), std::string::npos);

  // At the recorded level a start renders nothing and leaves the commands alone.
  p.editStore([&](store::Data& d) { d.Crons[0].Command = "./b.php"; });
  const size_t writes = testenv::Occurrences(p.agent().logText(), "[test] schreibe");
  // Here the wait is meant to run out, so a passing test spends the full four seconds on it. A
  // refresh would have rewritten "./b.php". The check needs Crons[0] to be the job of web.test, as
  // otherwise the condition would hold at once.
  EXPECT_FALSE(waitFor([&] { return jobs("web.test").at(0).Command != "./b.php"; }, std::chrono::seconds(4)));
  EXPECT_EQ(testenv::Occurrences(p.agent().logText(), "[test] schreibe"), writes);
}

}  // namespace
