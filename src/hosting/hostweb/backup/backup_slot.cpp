/*
 * Turns a backup schedule into concrete moments. The search starts at the server's local date and
 * walks back over calendar days until a candidate does not lie after now; the due test then weighs
 * that slot against the run state and its age. Candidates go through one conversion from wall time
 * to moment, so clock changes are dealt with in a single place. No state is kept here: the caller
 * brings the configuration, the time of the last automatic run and now.
 */
#include "hosting/hostweb/backup/backup_slot.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "hosting/hostweb/backup/backup_config.h"

namespace hostweb {
namespace {

struct Date {
  int year, month, day;
};

// Goes through the day count, so month and year ends need no care: 1 January less one day is 31
// December of the year before.
Date dayBefore(const Date& d, int back) {
  Date out{};
  base::CivilFromDays(base::DaysFromCivil(d.year, d.month, d.day) - back, out.year, out.month, out.day);
  return out;
}

int weekdayOf(const Date& d) {
  const int64_t days = base::DaysFromCivil(d.year, d.month, d.day);  // 1970-01-01 was a Thursday
  // Sunday is 0: day 0 gives 4, a Thursday. The second modulo keeps days before 1970 within 0 to
  // 6.
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

}  // namespace

base::Time localWallTime(int year, int month, int day, int hour, int minute) {
  const int64_t asUTC = base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60;
  // Offsets around the wall time: an offset o fits when the moment asUTC - o
  // is shown with o itself.
  const int32_t before = base::LocalOffsetAt(asUTC - 86400);
  const int32_t after = base::LocalOffsetAt(asUTC + 86400);
  std::optional<int64_t> best;
  // In a repeated hour two offsets fit: with +2 h before and +1 h after, 02:30 gives 00:30 and
  // 01:30 UTC, and the smaller is kept.
  for (int32_t o : {before, after, base::LocalOffsetAt(asUTC)}) {
    const int64_t t = asUTC - o;
    if (base::LocalOffsetAt(t) == o && (!best || t < *best)) best = t;
  }
  // No offset fits: the wall time lies in a gap, which only a forward jump
  // makes; the smaller offset moves it past the jump by the gap's length.
  if (!best) best = asUTC - std::min(before, after);
  return base::Time::FromUnix(*best);
}

std::optional<base::Time> lastSlot(const BackupConfig& c, const base::Time& now) {
  if (c.schedule == "off" || !validScheduleTime(c.time)) return std::nullopt;
  // The fixed positions and stoi rely on validScheduleTime having accepted the text above.
  const int hh = std::stoi(c.time.substr(0, 2));
  const int mm = std::stoi(c.time.substr(3, 2));
  const base::Civil civil = now.Local().civil();
  const Date today{civil.year, civil.month, civil.day};
  auto at = [&](const Date& d, int hour) { return localWallTime(d.year, d.month, d.day, hour, mm); };

  if (c.schedule == "hourly") {
    const int step = backupIntervals().count(c.every) ? c.every : 1;
    std::optional<base::Time> slot;
    for (int back = 0; back <= 1 && !slot; ++back) {
      const Date d = dayBefore(today, back);
      // The configured hour only sets the phase: 14:30 with a step of 6 starts at 14 % 6 = 2,
      // giving 02:30, 08:30, 14:30 and 20:30.
      for (int hour = hh % step; hour < 24; hour += step) {
        const base::Time t = at(d, hour);
        if (!t.After(now) && (!slot || t.After(*slot))) slot = t;
      }
    }
    return slot;
  }
  if (c.schedule == "daily") {
    for (int back = 0; back <= 1; ++back) {
      const base::Time t = at(dayBefore(today, back), hh);
      if (!t.After(now)) return t;
    }
    return std::nullopt;
  }
  if (c.schedule == "weekly") {
    // Eight days are needed: on the weekday itself, before the slot's time, the last slot lies a
    // full seven days back.
    for (int back = 0; back <= 7; ++back) {
      const Date d = dayBefore(today, back);
      if (weekdayOf(d) != c.weekday) continue;
      const base::Time t = at(d, hh);
      if (!t.After(now)) return t;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<base::Time> dueSlot(const BackupConfig& c, bool running, const base::Time& lastAuto,
                                  const base::Time& now) {
  const std::optional<base::Time> slot = lastSlot(c, now);
  // A last run at exactly the slot's moment counts as having served it.
  if (!slot || running || !lastAuto.Before(*slot)) return std::nullopt;
  if (now.Sub(*slot) >= std::chrono::hours(12)) return std::nullopt;
  return slot;
}

}  // namespace hostweb
