// The global backup settings and the record of the last run over all sites,
// kept as JSON texts in the store's settings map ("backup", "backup_last",
// "backup_auto_at"). The dashboard reads the first two as stored.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/times.h"
#include "hosting/hostagent/backup/sftp_target.h"

namespace store {
struct Data;
}

namespace hostweb {

struct BackupConfig {
  std::string schedule;  // "off", "hourly", "daily", "weekly"
  int every = 0;         // hours between runs for "hourly"
  std::string time;      // "HH:MM"
  int weekday = 0;       // 0 Sunday … 6 Saturday
  int keep = 0, days = 0, weeks = 0, months = 0;
  bool logs = false;
  bool no_files = false;
  bool no_dbs = false;
  hostagent::BackupTarget target;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using C = BackupConfig;
    return std::tuple{json::field("schedule", &C::schedule), json::field("every", &C::every),
                      json::field("time", &C::time),         json::field("weekday", &C::weekday),
                      json::field("keep", &C::keep),         json::field("days", &C::days),
                      json::field("weeks", &C::weeks),       json::field("months", &C::months),
                      json::field("logs", &C::logs),         json::field("no_files", &C::no_files),
                      json::field("no_dbs", &C::no_dbs),     json::field("target", &C::target)};
  }

  // The local retention {keep, days, weeks, months} as the agent takes it.
  base::json::Object archive() const;
};

struct BackupRun {
  base::Time started;
  base::Time finished;  // the zero time while the run goes on
  int ok = 0;
  std::vector<std::string> failed;  // "<domain>: <error>"
  std::string kind;                 // "automatisch" or "manuell"
  bool running = false;
  // "<domain>: <what its archive lacks>" per site backed up with something
  // left out (counted in ok); absent when none, as in earlier records.
  std::vector<std::string> left_out;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using R = BackupRun;
    return std::tuple{json::field("started", &R::started), json::field("finished", &R::finished),
                      json::field("ok", &R::ok),           json::field("failed", &R::failed),
                      json::field("kind", &R::kind),       json::field("running", &R::running),
                      json::omitEmpty("left_out", &R::left_out)};
  }
};

inline constexpr const char* kBackupSetting = "backup";
inline constexpr const char* kBackupLastSetting = "backup_last";
inline constexpr const char* kBackupAutoAtSetting = "backup_auto_at";

// ^([01][0-9]|2[0-3]):[0-5][0-9]$
bool validScheduleTime(const std::string& hhmm);
// The hourly intervals a schedule may use: 1, 2, 3, 4, 6, 8 and 12.
const std::set<int>& backupIntervals();

// The defaults: off, 03:30, keep 7, everything else zero or empty.
BackupConfig defaultBackupConfig();
// The defaults overlaid with the stored document when it parses; a keep
// below 1 becomes 7.
BackupConfig backupConfig(const store::Data& d);
// The stored record, or the zero record when it is missing or unreadable.
BackupRun backupLast(const store::Data& d);
// The time of the last automatic run: "backup_auto_at", else the last
// run's start when that run was automatic.
base::Time lastAuto(const store::Data& d);

// The names of the databases whose domain is the site, in store order.
std::vector<std::string> siteDatabases(const store::Data& d, const std::string& site);

// The settings route's checks before the target is tested, in their order;
// the error carries the reply's text.
base::Error checkBackupConfig(const BackupConfig& c);

}  // namespace hostweb
