// The scheduler's tick driven by a test clock against a real agent in test
// mode: a due slot runs the automatic backup once and records it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "hosting/hostweb/backup/backup_config.h"
#include "hosting/hostweb/backup/backup_run.h"
#include "hosting/hostweb/backup/backup_slot.h"
#include "store/store.h"
#include "support/agent_process.h"
#include "web/server.h"

namespace hostweb {
namespace {

namespace fs = std::filesystem;

class BackupTick : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(data.path());
    ASSERT_FALSE(opened.err) << opened.err.text();
    st = std::move(opened.value);
    server = std::make_unique<web::Server>(*st, web::Product{});
    const std::string www = agentProcess.dir().sub("www");
    fs::create_directories(www + "/nacht.test/public");
    std::ofstream(www + "/nacht.test/public/index.html") << "nachts\n";
    ASSERT_FALSE(st->Update([](store::Data& d) {
      for (const char* name : {"nacht.test", "aus.test"}) {
        store::Domain dom;
        dom.Name = name;
        dom.NoBackup = std::string(name) == "aus.test";
        d.Domains.push_back(dom);
      }
      d.Settings[kBackupSetting] = R"({"schedule":"daily","time":"03:30","keep":5})";
      return base::Error();
    }));
  }

  std::string setting(const std::string& key) {
    std::string v;
    st->View([&](const store::Data& d) {
      if (auto it = d.Settings.find(key); it != d.Settings.end()) v = it->second;
    });
    return v;
  }
  BackupRun last() {
    BackupRun r;
    st->View([&](const store::Data& d) { r = backupLast(d); });
    return r;
  }
  int archives(const std::string& domain) {
    const fs::path dir = agentProcess.dir().sub("data/backups/" + domain);
    int n = 0;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) n += e.path().string().ends_with(".tar.gz");
    return n;
  }

  // A manual run during which the disk "fills": a folder where the store's
  // temporary file belongs makes every save fail, even for root. True when
  // the run was made and the blocker is in place.
  bool runFillingTheDisk(const std::string& blocker) {
    bool blocked = false;
    const bool ran = runAll(*server, "manuell", "admin", {}, [&](std::chrono::milliseconds wait) {
      if (!blocked) blocked = ::mkdir(blocker.c_str(), 0700) == 0;
      return sleepFor(wait);
    });
    return ran && blocked;
  }

  testenv::AgentProcess agentProcess;  // test mode
  testenv::TempDir data;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<web::Server> server;
};

TEST_F(BackupTick, ADueSlotRunsOnceAndIsRecorded) {
  const base::Time today = base::Time::Now().Local();
  const base::Civil d = today.civil();
  const base::Time slot = localWallTime(d.year, d.month, d.day, 3, 30);
  const base::Time before = slot.Add(-std::chrono::minutes(1));
  const base::Time after = slot.Add(std::chrono::minutes(5));

  EXPECT_FALSE(backupTick(*server, before)) << "yesterday's slot lies more than 12 hours back";
  EXPECT_EQ(setting(kBackupLastSetting), "");
  ASSERT_TRUE(backupTick(*server, after));
  EXPECT_EQ(setting(kBackupAutoAtSetting), after.Local().RFC3339());
  const BackupRun run = last();
  EXPECT_EQ(run.kind, "automatisch");
  EXPECT_FALSE(run.running);
  EXPECT_EQ(run.ok, 1) << "aus.test takes no part in automatic runs";
  EXPECT_TRUE(run.failed.empty());
  EXPECT_EQ(archives("nacht.test"), 1);
  EXPECT_EQ(archives("aus.test"), 0);
  std::string activity;
  st->View([&](const store::Data& x) { activity = x.Activity.empty() ? "" : x.Activity.front().User + ": " + x.Activity.front().Text; });
  EXPECT_EQ(activity, "system: Sicherung aller Domains: 1 erfolgreich");

  // The next ticks of the same slot do nothing.
  EXPECT_FALSE(backupTick(*server, after.Add(std::chrono::seconds(30))));
  EXPECT_FALSE(backupTick(*server, slot.Add(std::chrono::hours(11))));
  EXPECT_EQ(archives("nacht.test"), 1);
}

TEST_F(BackupTick, AStopDuringARunEndsItRecorded) {
  const base::Civil d = base::Time::Now().Local().civil();
  const base::Time after = localWallTime(d.year, d.month, d.day, 3, 35);
  // The process stops while the first backup is waited for.
  ASSERT_TRUE(backupTick(*server, after, [](std::chrono::milliseconds) { return false; }));
  const BackupRun run = last();
  EXPECT_FALSE(run.running) << "a stopped run does not block the next start";
  EXPECT_FALSE(run.finished.IsZero());
  EXPECT_EQ(run.ok, 0);
  EXPECT_TRUE(run.failed.empty()) << "the site handed over is neither success nor failure";
}

TEST_F(BackupTick, ARecordLeftRunningIsStaleAndAnOffScheduleRunsNothing) {
  const base::Civil d = base::Time::Now().Local().civil();
  const base::Time after = localWallTime(d.year, d.month, d.day, 3, 35);
  ASSERT_FALSE(st->Update([](store::Data& x) {
    x.Settings[kBackupLastSetting] = R"({"started":"2026-01-01T03:30:00+01:00","running":true,"kind":"manuell"})";
    x.Settings[kBackupSetting] = R"({"schedule":"off","time":"03:30"})";
    return base::Error();
  }));
  EXPECT_FALSE(lastRun(*server).running) << "no run of this process holds the lock";
  clearStaleRun(*server);
  EXPECT_FALSE(last().running);
  EXPECT_FALSE(backupTick(*server, after));
  EXPECT_EQ(setting(kBackupAutoAtSetting), "");
  EXPECT_EQ(archives("nacht.test"), 0);
}

// The disk fills while a run waits for its backup: neither the record after
// the site nor the run's end reach the store, which keeps "running" from
// the start. The end is kept in memory, shown, written once the store takes
// it again, and the next run is not held up.
TEST_F(BackupTick, ARunWhoseEndCouldNotBeStoredIsClosedLaterAndBlocksNothing) {
  const base::Civil d = base::Time::Now().Local().civil();
  const base::Time after = localWallTime(d.year, d.month, d.day, 3, 35);
  const std::string blocker = st->path() + ".tmp";
  ASSERT_TRUE(runFillingTheDisk(blocker));
  EXPECT_TRUE(last().running) << "the store kept the start of the run";
  const BackupRun shown = lastRun(*server);
  EXPECT_FALSE(shown.running);
  EXPECT_FALSE(shown.finished.IsZero());
  EXPECT_EQ(shown.ok + shown.failed.size(), 2u) << "both sites were done";

  saveUnsavedRun(*server);  // the disk is still full: kept for the next try
  EXPECT_TRUE(last().running);
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  saveUnsavedRun(*server);
  const BackupRun closed = last();
  EXPECT_FALSE(closed.running);
  EXPECT_EQ(closed.kind, "manuell");
  EXPECT_EQ(closed.ok, shown.ok);
  EXPECT_EQ(closed.failed, shown.failed);

  // The schedule runs again.
  ASSERT_TRUE(backupTick(*server, after));
  EXPECT_EQ(last().kind, "automatisch");
  EXPECT_FALSE(last().running);
}

// The same, with the run's end still unsaved when the schedule's next run
// starts: that run records itself and ends closed.
TEST_F(BackupTick, TheNextRunStartsOverAnUnsavedEnd) {
  const base::Civil d = base::Time::Now().Local().civil();
  const base::Time after = localWallTime(d.year, d.month, d.day, 3, 35);
  const std::string blocker = st->path() + ".tmp";
  ASSERT_TRUE(runFillingTheDisk(blocker));
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  EXPECT_TRUE(last().running);
  ASSERT_TRUE(backupTick(*server, after)) << "a record left running must not hold up the schedule";
  const BackupRun run = last();
  EXPECT_FALSE(run.running);
  EXPECT_EQ(run.kind, "automatisch");
}

}  // namespace
}  // namespace hostweb
