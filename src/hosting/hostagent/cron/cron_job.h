// One cron job of a site as the web side sends it to the agent, and the
// rules both processes apply before a job is stored or written: the web side
// calls ValidCron and NormalizeCronCommand in its own process, so a job the
// store accepts is one the agent writes.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

struct CronJob {
  std::string ID;
  std::string Schedule;
  std::string Type;  // "cmd", "php" or "url"
  std::string Command;
  bool Enabled = false;
  // The site the job belongs to; filled in by the agent where a command is
  // built, never read from a request.
  std::string Site;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("id", &CronJob::ID), json::field("schedule", &CronJob::Schedule),
                      json::field("type", &CronJob::Type), json::field("command", &CronJob::Command),
                      json::field("enabled", &CronJob::Enabled)};
  }
};

// Five fields or one of the presets. Every field is checked the way the
// system's cron reads it (ranges, lists, steps, month and weekday names):
// cron drops a whole file of the panel's for one bad line, so one bad job
// would silence all other jobs of its site.
base::Error ValidSchedule(std::string_view schedule);

// The first failing check of a job: id, schedule, command, type.
base::Error ValidCron(const CronJob& job);

// The stored form of a command: trimmed; for a PHP job without a leading
// PHP program word, the site folder's prefix and a leading "./", its words
// joined by single blanks.
std::string NormalizeCronCommand(std::string_view site, std::string_view type, std::string_view command);

// The schedule's fields joined by single blanks.
std::string NormalizeSchedule(std::string_view schedule);

}  // namespace hostagent
