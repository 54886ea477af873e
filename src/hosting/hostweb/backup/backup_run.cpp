#include "hosting/hostweb/backup/backup_run.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/call.h"
#include "base/json.h"
#include "base/log.h"
#include "hosting/hostagent/backup/backup_meta.h"
#include "hosting/hostweb/backup/backup_config.h"
#include "hosting/hostweb/backup/backup_slot.h"
#include "paths/test_wait.h"
#include "store/records.h"
#include "web/server.h"

namespace hostweb {
namespace {

namespace json = base::json;

// The one lock of the runs over all sites.
std::mutex& runLock() {
  static std::mutex mu;
  return mu;
}

// The run's record as the store has not taken it yet (a full disk): it is
// written at the next save of a run or the next tick, and until then it is
// what the panel shows.
struct UnsavedRun {
  std::mutex mu;
  std::optional<std::string> text;
};

UnsavedRun& unsavedRun() {
  static UnsavedRun u;
  return u;
}

struct Item {
  std::string name;
  std::vector<std::string> dbs;
};

// Stores the record, or keeps it for a later try; the newest record wins.
void saveRun(web::Server& s, const BackupRun& run) {
  UnsavedRun& u = unsavedRun();
  std::lock_guard<std::mutex> l(u.mu);
  const std::string text = json::Marshal(run);
  if (base::Error e = s.st().Update([&](store::Data& d) {
        d.Settings[kBackupLastSetting] = text;
        return base::Error();
      })) {
    if (!u.text) base::Logf("Sicherung aller Domains: Stand nicht gespeichert, wird nachgeholt: {}", e.text());
    u.text = text;
    return;
  }
  u.text.reset();
}

// The run lock's state, without waiting for it.
bool runInProgress() {
  std::unique_lock<std::mutex> lock(runLock(), std::try_to_lock);
  return !lock.owns_lock();
}

// What one site's backup came to.
struct Outcome {
  std::string error;  // "" when it succeeded
  std::string hint;   // what its archive lacks, "" when nothing
};

// The site's outcome; nothing when the pause was cut short.
std::optional<Outcome> backupOne(const BackupConfig& c, const Item& site, const Pause& pause) {
  json::Object params;
  params.set("domain", site.name).set("no_files", c.no_files).set("logs", c.logs).set("keep", c.keep);
  if (c.no_dbs) {
    params.setRaw("dbs", json::Raw("null"));
  } else {
    params.set("dbs", site.dbs);
  }
  params.set("archive", c.archive()).set("target", c.target).set("kind", "automatisch");
  struct Started {
    std::string Job;
    static constexpr auto jsonFields() { return std::tuple{json::field("job", &Started::Job)}; }
  } started;
  if (base::Error e = agent::Call("backup.create", params, started)) return Outcome{e.text(), ""};
  const agent::Job job = waitJob(started.Job, pause);
  if (job.Status == "running") return std::nullopt;
  if (job.Status != "done") return Outcome{job.Error.empty() ? "Status " + job.Status : job.Error, ""};
  // The job's result is the archive's manifest.
  hostagent::BackupMeta made;
  if (!job.Result.isNull() && json::Unmarshal(job.Result.text, made)) made = {};
  return Outcome{"", hostagent::leftOutSummary(made.left_out, made.left_out_count)};
}

}  // namespace

void saveUnsavedRun(web::Server& s) {
  UnsavedRun& u = unsavedRun();
  std::lock_guard<std::mutex> l(u.mu);
  if (!u.text) return;
  if (s.st().Update([&](store::Data& d) {
        d.Settings[kBackupLastSetting] = *u.text;
        return base::Error();
      })) {
    return;  // tried again at the next tick
  }
  u.text.reset();
}

BackupRun lastRun(web::Server& s) {
  BackupRun run;
  {
    UnsavedRun& u = unsavedRun();
    std::lock_guard<std::mutex> l(u.mu);
    if (u.text) {
      if (json::Unmarshal(*u.text, run)) run = BackupRun{};
    } else {
      s.st().View([&](const store::Data& d) { run = backupLast(d); });
    }
  }
  // Only a run that holds the lock runs; a record that says otherwise was
  // left behind.
  if (run.running && !runInProgress()) run.running = false;
  return run;
}

bool sleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

agent::Job waitJob(const std::string& id, const Pause& pause) {
  const auto step = paths::TestWait("PANEL_TEST_JOB_POLL", std::chrono::milliseconds(1500));
  for (;;) {
    agent::Job job;
    if (!pause(step)) {
      job.ID = id;
      job.Status = "running";
      return job;
    }
    if (base::Error e = agent::Call("job.get", json::Object().set("id", id), job)) {
      agent::Job failed;
      failed.ID = id;
      failed.Status = "error";
      failed.Error = e.text();
      return failed;
    }
    if (job.Status != "running") return job;
  }
}

bool runAll(web::Server& s, const std::string& kind, const std::string& actor,
            const std::function<base::Error()>& onLocked, const Pause& pause) {
  std::unique_lock<std::mutex> lock(runLock(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (onLocked) {
    if (base::Error e = onLocked()) {
      base::Logf("Sicherung aller Domains nicht gestartet: {}", e.text());
      return false;
    }
  }
  BackupConfig c;
  std::vector<Item> sites;
  s.st().View([&](const store::Data& d) {
    c = backupConfig(d);
    for (const auto& dom : d.Domains) {
      if (dom.NoBackup && kind != "manuell") continue;
      sites.push_back(Item{dom.Name, siteDatabases(d, dom.Name)});
    }
  });
  BackupRun run;
  run.started = base::Time::Now();
  run.kind = kind;
  run.running = true;
  saveRun(s, run);
  for (const auto& site : sites) {
    if (c.no_files && (c.no_dbs || site.dbs.empty())) continue;
    const std::optional<Outcome> done = backupOne(c, site, pause);
    if (!done) break;  // stopping: the agent finishes that backup on its own
    if (!done->error.empty()) {
      run.failed.push_back(site.name + ": " + done->error);
    } else {
      ++run.ok;
      if (!done->hint.empty()) run.left_out.push_back(site.name + ": " + done->hint);
    }
    saveRun(s, run);
  }
  run.finished = base::Time::Now();
  run.running = false;
  saveRun(s, run);
  std::string text = "Sicherung aller Domains: " + std::to_string(run.ok) + " erfolgreich";
  if (!run.left_out.empty()) text += ", davon " + std::to_string(run.left_out.size()) + " mit Hinweisen";
  if (!run.failed.empty()) text += ", " + std::to_string(run.failed.size()) + " fehlgeschlagen";
  s.LogAct(actor, text);
  return true;
}

bool backupTick(web::Server& s, const base::Time& now, const Pause& pause) {
  saveUnsavedRun(s);
  BackupConfig c;
  base::Time autoAt;
  s.st().View([&](const store::Data& d) {
    c = backupConfig(d);
    autoAt = lastAuto(d);
  });
  if (!dueSlot(c, runInProgress(), autoAt, now)) return false;
  const std::string at = now.Local().RFC3339();
  // Unstored, the slot would stay due and run again right after this run.
  return runAll(
      s, "automatisch", "system",
      [&] {
        return s.st().Update([&](store::Data& d) {
          d.Settings[kBackupAutoAtSetting] = at;
          return base::Error();
        });
      },
      pause);
}

void clearStaleRun(web::Server& s) {
  std::unique_lock<std::mutex> lock(runLock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  bool stale = false;
  base::Error e = s.st().Update([&](store::Data& d) {
    BackupRun run = backupLast(d);
    if (!run.running) return base::Error("unverändert");
    stale = true;
    run.running = false;
    if (run.finished.IsZero()) run.finished = base::Time::Now();
    d.Settings[kBackupLastSetting] = json::Marshal(run);
    return base::Error();
  });
  // Left as it is, the record is still read as ended: only a live run runs.
  if (e && stale) base::Logf("Liegengebliebene Sicherung nicht geschlossen: {}", e.text());
}

}  // namespace hostweb
