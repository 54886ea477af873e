/*
 * Reads the backup settings and the last run's record out of the store's settings map, and checks
 * new settings before they are saved. The readers do not report errors: a missing or unparsable
 * text yields defaults or an empty value. Stored settings do not pass through checkBackupConfig
 * again; on reading, just a keep below 1 is repaired.
 */
#include "hosting/hostweb/backup/backup_config.h"

#include "re2/re2.h"
#include "store/records.h"

namespace hostweb {

namespace json = base::json;

base::json::Object BackupConfig::archive() const {
  return json::Object().set("keep", keep).set("days", days).set("weeks", weeks).set("months", months);
}

bool validScheduleTime(const std::string& hhmm) {
  static const RE2 pattern("([01][0-9]|2[0-3]):[0-5][0-9]");
  return RE2::FullMatch(hhmm, pattern);
}

// Each interval divides 24, so the runs fall on the same hours every day; 5 would not.
const std::set<int>& backupIntervals() {
  static const std::set<int> allowed = {1, 2, 3, 4, 6, 8, 12};
  return allowed;
}

BackupConfig defaultBackupConfig() {
  BackupConfig c;
  c.schedule = "off";
  c.time = "03:30";
  c.keep = 7;
  return c;
}

BackupConfig backupConfig(const store::Data& d) {
  BackupConfig c = defaultBackupConfig();
  if (auto it = d.Settings.find(kBackupSetting); it != d.Settings.end()) {
    // Parsed into a copy, so a document that fails halfway leaves the defaults in c untouched.
    BackupConfig stored = c;
    if (!json::Unmarshal(it->second, stored)) c = stored;
  }
  if (c.keep < 1) c.keep = 7;
  return c;
}

BackupRun backupLast(const store::Data& d) {
  auto it = d.Settings.find(kBackupLastSetting);
  if (it == d.Settings.end()) return {};
  BackupRun run;
  if (json::Unmarshal(it->second, run)) return {};
  return run;
}

base::Time lastAuto(const store::Data& d) {
  if (auto it = d.Settings.find(kBackupAutoAtSetting); it != d.Settings.end()) {
    auto t = base::Time::ParseRFC3339(it->second);
    if (!t.err && !t.value.IsZero()) return t.value;
  }
  // Fallback when the setting is missing or unreadable. If the last run was manual, the zero time
  // comes back.
  BackupRun last = backupLast(d);
  if (last.kind == "automatisch") return last.started;
  return {};
}

std::vector<std::string> siteDatabases(const store::Data& d, const std::string& site) {
  std::vector<std::string> out;
  for (const auto& db : d.DBs)
    if (db.Domain == site) out.push_back(db.Name);
  return out;
}

// The first failing check decides the message. The interval matters for "hourly" alone, while
// time, weekday and keep must be valid for every schedule, even "off".
base::Error checkBackupConfig(const BackupConfig& c) {
  if (c.schedule == "hourly" && !backupIntervals().count(c.every)) {
    return base::Error("Intervall: 1, 2, 3, 4, 6, 8 oder 12 Stunden");
  }
  if (c.days < 0 || c.days > 365 || c.weeks < 0 || c.weeks > 104 || c.months < 0 || c.months > 120) {
    return base::Error("Archiv: Tage 0–365, Wochen 0–104, Monate 0–120");
  }
  if (c.schedule != "off" && c.schedule != "hourly" && c.schedule != "daily" && c.schedule != "weekly") {
    return base::Error("ungültiger Zeitplan");
  }
  if (c.no_files && c.no_dbs) return base::Error("bitte Dateien und/oder Datenbanken auswählen");
  if (!validScheduleTime(c.time) || c.weekday < 0 || c.weekday > 6 || c.keep < 1 || c.keep > 365) {
    return base::Error("Uhrzeit (HH:MM), Wochentag oder Anzahl ungültig");
  }
  return {};
}

}  // namespace hostweb
