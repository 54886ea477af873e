#include "hosting/hostweb/backup/backup_run.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/call.h"
#include "base/json.h"
#include "hosting/hostweb/backup/backup_config.h"
#include "hosting/hostweb/backup/backup_slot.h"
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

struct Item {
  std::string name;
  std::vector<std::string> dbs;
};

void saveRun(web::Server& s, const BackupRun& run) {
  const std::string text = json::Marshal(run);
  (void)s.st().Update([&](store::Data& d) {
    d.Settings[kBackupLastSetting] = text;
    return base::Error();
  });
}

// The site's outcome: "" on success, else the error text; nothing when
// the pause was cut short.
std::optional<std::string> backupOne(const BackupConfig& c, const Item& site, const Pause& pause) {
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
  if (base::Error e = agent::Call("backup.create", params, started)) return e.text();
  const agent::Job job = waitJob(started.Job, pause);
  if (job.Status == "running") return std::nullopt;
  if (job.Status == "done") return "";
  return job.Error.empty() ? "Status " + job.Status : job.Error;
}

}  // namespace

bool sleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

agent::Job waitJob(const std::string& id, const Pause& pause) {
  for (;;) {
    agent::Job job;
    if (!pause(std::chrono::milliseconds(1500))) {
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

bool runAll(web::Server& s, const std::string& kind, const std::string& actor, const std::function<void()>& onLocked,
            const Pause& pause) {
  std::unique_lock<std::mutex> lock(runLock(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (onLocked) onLocked();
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
    const std::optional<std::string> err = backupOne(c, site, pause);
    if (!err) break;  // stopping: the agent finishes that backup on its own
    if (err->empty()) {
      ++run.ok;
    } else {
      run.failed.push_back(site.name + ": " + *err);
    }
    saveRun(s, run);
  }
  run.finished = base::Time::Now();
  run.running = false;
  saveRun(s, run);
  std::string text = "Sicherung aller Domains: " + std::to_string(run.ok) + " erfolgreich";
  if (!run.failed.empty()) text += ", " + std::to_string(run.failed.size()) + " fehlgeschlagen";
  s.LogAct(actor, text);
  return true;
}

bool backupTick(web::Server& s, const base::Time& now, const Pause& pause) {
  BackupConfig c;
  BackupRun last;
  base::Time autoAt;
  s.st().View([&](const store::Data& d) {
    c = backupConfig(d);
    last = backupLast(d);
    autoAt = lastAuto(d);
  });
  if (!dueSlot(c, last.running, autoAt, now)) return false;
  const std::string at = now.Local().RFC3339();
  return runAll(
      s, "automatisch", "system",
      [&] {
        (void)s.st().Update([&](store::Data& d) {
          d.Settings[kBackupAutoAtSetting] = at;
          return base::Error();
        });
      },
      pause);
}

void clearStaleRun(web::Server& s) {
  std::unique_lock<std::mutex> lock(runLock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  (void)s.st().Update([&](store::Data& d) {
    BackupRun run = backupLast(d);
    if (!run.running) return base::Error("unverändert");
    run.running = false;
    if (run.finished.IsZero()) run.finished = base::Time::Now();
    d.Settings[kBackupLastSetting] = json::Marshal(run);
    return base::Error();
  });
}

}  // namespace hostweb
