// The system package jobs on the web side: when the repeating check asks
// again, and the two routes that start a job and keep its result.
#include "web/system/apt_jobs.h"

#include <thread>

#include <gtest/gtest.h>

#include "agent/apt_result.h"
#include "agent/call.h"
#include "base/json_member.h"
#include "store/store.h"
#include "support/agent_process.h"
#include "support/panel_process.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

// Builds a setting's text through the record's own Marshal, so the cases that use it differ in
// nothing but the time of the check.
std::string storedResult(const base::Time& checked) {
  agent::AptResult r;
  r.Packages = {{"curl", "7.88.1-10+deb12u8", "7.88.1-10+deb12u9", false}};
  r.Checked = checked;
  return base::json::Marshal(r);
}

// Text that cannot be read counts as never checked, so a damaged entry is replaced by the next
// check instead of blocking it. The limit is approached from both sides, one minute under and one
// minute over twelve hours. The current time is passed in, which keeps the rows independent of how
// long the test runs.
TEST(AptCheckDue, AfterTwelveHoursOrWithoutAReadableResult) {
  const base::Time now = base::Time::Now();
  struct Case {
    const char* name;
    std::string stored;
    bool due;
  } cases[] = {
      {"never checked", "", true},
      {"not JSON", "{\"packages\":[", true},
      {"a member of the wrong type", R"({"packages":[],"checked":"gestern"})", true},
      {"no time", R"({"packages":[]})", true},
      {"11 hours ago", storedResult(now.Add(-11h)), false},
      {"11 h 59 min ago", storedResult(now.Add(-11h - 59min)), false},
      {"12 h 1 min ago", storedResult(now.Add(-12h - 1min)), true},
      {"13 hours ago", storedResult(now.Add(-13h)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(web::aptCheckDue(c.stored, now), c.due) << c.name;
}

// The store's apt_result, waited for while a watcher may still write it.
template <class Read>
std::string waitFor(Read read, const std::function<bool(const std::string&)>& done) {
  std::string v;
  // 200 rounds of 50 ms give about ten seconds. When the time is up the last value is returned
  // even though it does not satisfy done, so the caller's own assertion fails and prints it.
  for (int i = 0; i < 200; ++i) {
    v = read();
    if (done(v)) return v;
    std::this_thread::sleep_for(50ms);
  }
  return v;
}

// Runs the web server object inside the test process against a real agent process, so a pass can
// be called directly and its effects read from the store and from the agent. Each case gets its
// own agent, data directory and store, hence an empty job list and an empty activity log at the
// start.
class AutoAptCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(data.path());
    ASSERT_FALSE(opened.err) << opened.err.text();
    st = std::move(opened.value);
    server = std::make_unique<web::Server>(*st, web::Product{});
  }
  // Copies the value out while the view is open. A missing setting reads as "", the same as an
  // empty one.
  std::string setting() {
    std::string v;
    st->View([&](const store::Data& d) {
      auto it = d.Settings.find("apt_result");
      if (it != d.Settings.end()) v = it->second;
    });
    return v;
  }
  size_t activities() {
    size_t n = 0;
    st->View([&](const store::Data& d) { n = d.Activity.size(); });
    return n;
  }
  // Asks the agent and not the web side, so a job counts even if its result was never stored.
  size_t jobs() {
    std::vector<agent::Job> list;
    EXPECT_FALSE(agent::CallResult("job.list", list));
    return list.size();
  }

  // Members are destroyed in reverse order: the server goes before the store it was given by
  // reference, and the store before its directory.
  testenv::AgentProcess agentProcess;  // test mode
  testenv::TempDir data;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<web::Server> server;
};

TEST_F(AutoAptCheck, APassChecksWhenNothingIsStoredAndKeepsTheResultWithoutActivity) {
  server->autoAptPass();
  // The pass starts a job and does not wait for its end; the result arrives in the store later, so
  // it has to be polled.
  const std::string stored = waitFor([&] { return setting(); }, [](const std::string& v) { return !v.empty(); });
  agent::AptResult result;
  ASSERT_FALSE(base::json::Unmarshal(stored, result)) << stored;
  EXPECT_EQ(result.Packages.size(), 2u);
  // Kept as the agent wrote it, its members in the record's order.
  EXPECT_EQ(stored.rfind(R"({"packages":[{"name":)", 0), 0u) << stored;
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(activities(), 0u);
  // A fresh result: the next pass asks nothing.
  server->autoAptPass();
  // The finished job is still in the agent's list, so a second start would show up as 2 here.
  EXPECT_EQ(jobs(), 1u);
}

TEST_F(AutoAptCheck, APassLeavesAResultYoungerThanTwelveHours) {
  const std::string fresh = storedResult(base::Time::Now().Add(-11h));
  ASSERT_FALSE(st->Update([&](store::Data& d) {
    d.Settings["apt_result"] = fresh;
    return base::Error();
  }));
  server->autoAptPass();
  // The job count proves that the agent was not asked; the unchanged text alone could also mean
  // that a job was still running.
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(setting(), fresh);
}

TEST_F(AutoAptCheck, AnUnreachableAgentIsTriedAgainInTheNextPass) {
  agentProcess.stop();
  server->autoAptPass();  // no error, nothing stored
  // The empty setting is what brings the retry: aptCheckDue treats "" as due, so the next pass
  // asks again.
  EXPECT_EQ(setting(), "");
  EXPECT_EQ(activities(), 0u);
}

// One panel process serves the whole suite. The last case stops its agent for good, so a case that
// needs the agent has to stand before it.
class AptRoutes : public ::testing::Test {
 protected:
  // The cases only wait for the jobs' outcomes.
  static void SetUpTestSuite() { panel_ = new testenv::PanelProcess({}, {testenv::kQuickJobPoll}); }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }
  // Reads the stored text directly instead of asking a route. Text that does not parse gives "",
  // which the waiting caller takes as not there yet and polls again.
  static std::string storedSetting() {
    store::Data d;
    if (base::json::Unmarshal(panel_->storeText(), d)) return "";
    return d.Settings["apt_result"];
  }
  static testenv::PanelProcess* panel_;
};
testenv::PanelProcess* AptRoutes::panel_ = nullptr;

TEST_F(AptRoutes, CheckAndUpgradeStoreTheResultAndLogTheUser) {
  auto c = panel_->loggedIn();
  struct Case {
    const char* path;
    const char* title;
  } cases[] = {{"/api/updates/apt-check", "Paketquellen geprüft"},
               {"/api/updates/apt-upgrade", "Systempakete aktualisiert"}};
  // Both routes write the same setting. Remembering the first result lets the second round wait
  // for a different text instead of accepting the old one.
  std::string previous;
  for (const auto& route : cases) {
    auto r = c->post(route.path, "{}");
    // 202 says that the job has started; its outcome is fetched with the id from the reply.
    ASSERT_EQ(r.status, 202) << r.body;
    std::map<std::string, std::string> reply;
    ASSERT_FALSE(base::json::Unmarshal(r.body, reply)) << r.body;
    ASSERT_EQ(reply.size(), 1u) << r.body;
    const std::string id = reply["job"];
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");

    // The stored text is exactly the job's result.
    std::string job = waitFor([&] { return c->get("/api/jobs/" + id).body; },
                              [](const std::string& v) { return v.find("\"status\":\"running\"") == std::string::npos; });
    agent::Job parsed;
    ASSERT_FALSE(base::json::Unmarshal(job, parsed)) << job;
    EXPECT_EQ(parsed.Status, "done");
    // The job can be done before its result is in the store, so this needs a wait of its own.
    const std::string stored =
        waitFor([] { return storedSetting(); }, [&](const std::string& v) { return !v.empty() && v != previous; });
    // Byte for byte, as the agent wrote it and the job route relays it.
    const auto result = base::json::MemberText(job, "result");
    ASSERT_TRUE(result) << job;
    EXPECT_EQ(stored, std::string(*result));
    previous = stored;
    // The activity entry is polled too, since it need not be visible at the moment the result is.
    const std::string activity = waitFor([&] { return c->get("/api/activity").body; },
                                         [&](const std::string& v) { return v.find(route.title) != std::string::npos; });
    // A check started through the route is logged under the user who asked, whereas the automatic
    // pass leaves no entry.
    EXPECT_NE(activity.find(std::string(R"("user":"admin","text":")") + route.title + "\""), std::string::npos)
        << activity;

    // The dashboard reads it.
    auto dash = c->get("/api/dashboard");
    EXPECT_NE(dash.body.find(R"("apt":{"packages":[{"name":"openssl","from":"3.0.15-1","to":"3.0.16-1","security":true})"),
              std::string::npos)
        << dash.body;
  }
}

TEST_F(AptRoutes, WithoutTheAgentNothingIsWatched) {
  auto c = panel_->loggedIn();
  // The log is compared as a whole, so an entry with any text, from either route, would fail the
  // case.
  const std::string before = c->get("/api/activity").body;
  panel_->stopAgent();
  auto r = c->post("/api/updates/apt-check", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(testenv::ErrorOf(r), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
  EXPECT_EQ(c->post("/api/updates/apt-upgrade", "{}").status, 502);
  EXPECT_EQ(c->get("/api/activity").body, before);
}

}  // namespace
