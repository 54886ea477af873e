// A restarted web process looks again at the imports a previous one was
// watching: jobs that ended meanwhile are settled as the watcher would have
// (activity entry, record removed or kept for another attempt), one the
// agent no longer knows counts as failed, and a running one is watched on.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "agent/jobs.h"
#include "base/files.h"
#include "hosting/hostweb/db/dbimport.h"
#include "support/scripted_agent.h"
#include "support/testenv.h"

namespace hostweb {
namespace {

namespace json = base::json;

testenv::ScriptedAgent& agentOf() { return testenv::ScriptedAgent::get({}); }

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// An import job of the agent that ends with err ("" for success) once the
// gate, when given, is opened.
std::string importJob(const std::string& err, std::shared_ptr<Gate> gate = nullptr) {
  return agent::StartJob("db.import", "SQL-Import", [err, gate](agent::Writer&) -> base::Result<json::Raw> {
    if (gate) {
      std::unique_lock<std::mutex> l(gate->mu);
      gate->cv.wait(l, [&] { return gate->open; });
    }
    if (!err.empty()) return base::Error(err);
    return json::Raw(R"({"bytes":3})");
  });
}

std::string status(const std::string& job) {
  agent::Job j;
  if (base::Error e = agent::Call("job.get", json::Object().set("id", job), j)) return e.text();
  return j.Status;
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

class ImportResume : public ::testing::Test {
 protected:
  void SetUp() override {
    agentOf().reset();
    ASSERT_FALSE(agentOf().st().Update([](store::Data& d) {
      d.Activity.clear();
      return base::Error();
    }));
    testenv::RemoveAll(importDir());
  }
  static std::string record(const std::string& id) { return importDir() + "/" + id + ".json"; }
  static void write(const std::string& id, const ImportMeta& meta) {
    testenv::WriteText(record(id), json::Marshal(meta), 0600);
  }
  static std::vector<std::pair<std::string, std::string>> activity() {
    std::vector<std::pair<std::string, std::string>> out;
    agentOf().st().View([&](const store::Data& d) {
      for (const auto& a : d.Activity) out.push_back({a.User, a.Text});
    });
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ImportResume, EndedJobsAreSettledAndARunningOneIsWatchedOn) {
  const std::string done = importJob("");
  const std::string failed = importJob("MariaDB meldet: ERROR 1064 (42000) at line 3");
  auto gate = std::make_shared<Gate>();
  const std::string running = importJob("", gate);
  ASSERT_TRUE(eventually([&] { return status(done) == "done" && status(failed) == "failed"; }));

  const std::string a(24, 'a'), b(24, 'b'), c(24, 'c'), d(24, 'd'), e(24, 'e');
  write(a, {"shop_a", "a.sql", 3, done, "anna", ""});  // the agent removed its data
  write(b, {"shop_b", "b.sql", 3, failed, "anna", ""});
  testenv::WriteText(importDir() + "/" + b, "abc", 0600);
  write(c, {"shop_c", "backup/c.sql", 0, "1-999999", "bert", "web.test"});
  write(d, {"shop_d", "d.sql", 3, running, "anna", ""});
  write(e, {"shop_e", "e.sql", 3, "", "", ""});  // still uploading
  const std::string uploading = testenv::ReadText(record(e));

  resumeImports(agentOf().server());

  EXPECT_FALSE(base::FileExists(record(a)));
  EXPECT_EQ(testenv::ReadText(record(b)), R"({"db":"shop_b","file":"b.sql","size":3})")
      << "a failed upload stays for another attempt, without its job";
  EXPECT_EQ(testenv::ReadText(importDir() + "/" + b), "abc");
  EXPECT_FALSE(base::FileExists(record(c)));
  EXPECT_TRUE(base::FileExists(record(d)));
  EXPECT_EQ(testenv::ReadText(record(e)), uploading);
  using Entry = std::pair<std::string, std::string>;
  EXPECT_EQ(activity(), (std::vector<Entry>{
                            {"anna", "SQL-Import in shop_a abgeschlossen"},
                            {"anna", "SQL-Import in shop_b fehlgeschlagen: MariaDB meldet: ERROR 1064 (42000) at line 3"},
                            {"bert", "SQL-Import in shop_c fehlgeschlagen: der Agent kennt den Import-Auftrag nicht "
                                     "mehr (neu gestartet?) – bitte die Datenbank prüfen"},
                        }));

  // Settled records are not settled twice; the running one ends while watched.
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(eventually([&] { return !base::FileExists(record(d)); }));
  EXPECT_TRUE(eventually([&] { return activity().size() == 4; }));
  const auto all = activity();
  EXPECT_NE(std::find(all.begin(), all.end(), Entry{"anna", "SQL-Import in shop_d abgeschlossen"}), all.end());
  resumeImports(agentOf().server());
  EXPECT_EQ(activity().size(), 4u);
}

}  // namespace
}  // namespace hostweb
