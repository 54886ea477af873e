// When the backup schedule is due, in a zone with daylight-saving time:
// the slots of every kind of schedule, and a scheduler driven by a test
// clock across both changes of the clocks.
#include <time.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hosting/hostweb/backup/backup_config.h"
#include "hosting/hostweb/backup/backup_slot.h"

namespace hostweb {
namespace {

// Central European time written as a POSIX rule, so no zone database is
// needed: forward at 02:00 on the last Sunday of March, back at 03:00 on
// the last Sunday of October.
class BackupSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> old_;
};

BackupConfig plan(const std::string& schedule, const std::string& time, int every = 0, int weekday = 0) {
  BackupConfig c = defaultBackupConfig();
  c.schedule = schedule;
  c.time = time;
  c.every = every;
  c.weekday = weekday;
  return c;
}

base::Time at(const std::string& rfc3339) {
  auto t = base::Time::ParseRFC3339(rfc3339);
  EXPECT_FALSE(t.err) << rfc3339;
  return t.value;
}

std::string shown(const std::optional<base::Time>& t) { return t ? t->Local().RFC3339() : "keiner"; }

TEST_F(BackupSlot, LatestSlotOfEachSchedule) {
  struct Case {
    BackupConfig c;
    const char* now;
    const char* slot;
  } cases[] = {
      {plan("hourly", "05:15", 8), "2026-01-14T03:00:00+01:00", "2026-01-13T21:15:00+01:00"},
      {plan("hourly", "05:15", 8), "2026-01-14T13:14:59+01:00", "2026-01-14T05:15:00+01:00"},
      {plan("hourly", "05:15", 8), "2026-01-14T13:15:00+01:00", "2026-01-14T13:15:00+01:00"},
      {plan("hourly", "23:45", 3), "2026-01-14T03:00:00+01:00", "2026-01-14T02:45:00+01:00"},
      {plan("hourly", "23:45", 3), "2026-01-14T01:00:00+01:00", "2026-01-13T23:45:00+01:00"},
      // An interval outside the allowed set is read as one hour.
      {plan("hourly", "00:10", 5), "2026-01-14T07:30:00+01:00", "2026-01-14T07:10:00+01:00"},
      {plan("daily", "03:30"), "2026-01-14T02:00:00+01:00", "2026-01-13T03:30:00+01:00"},
      {plan("daily", "03:30"), "2026-01-14T10:00:00+01:00", "2026-01-14T03:30:00+01:00"},
      // 2026-01-14 is a Wednesday (3).
      {plan("weekly", "03:30", 0, 3), "2026-01-14T02:00:00+01:00", "2026-01-07T03:30:00+01:00"},
      {plan("weekly", "03:30", 0, 3), "2026-01-14T04:00:00+01:00", "2026-01-14T03:30:00+01:00"},
      {plan("weekly", "22:00", 0, 0), "2026-01-14T04:00:00+01:00", "2026-01-11T22:00:00+01:00"},
      // In summer time the slot keeps its wall-clock time.
      {plan("daily", "03:30"), "2026-07-01T12:00:00+02:00", "2026-07-01T03:30:00+02:00"},
      // The day the clocks go forward: 02:30 does not exist and falls due
      // right after the jump; a later slot keeps its wall-clock time.
      {plan("daily", "02:30"), "2026-03-29T03:10:00+02:00", "2026-03-28T02:30:00+01:00"},
      {plan("daily", "02:30"), "2026-03-29T03:40:00+02:00", "2026-03-29T03:30:00+02:00"},
      {plan("daily", "03:30"), "2026-03-29T12:00:00+02:00", "2026-03-29T03:30:00+02:00"},
      {plan("hourly", "05:15", 8), "2026-03-29T23:00:00+02:00", "2026-03-29T21:15:00+02:00"},
      // The day the clocks go back: 02:30 comes twice and counts once.
      {plan("daily", "02:30"), "2026-10-25T02:40:00+01:00", "2026-10-25T02:30:00+02:00"},
      {plan("daily", "03:30"), "2026-10-25T12:00:00+01:00", "2026-10-25T03:30:00+01:00"},
      {plan("hourly", "05:15", 8), "2026-10-25T14:00:00+01:00", "2026-10-25T13:15:00+01:00"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(shown(lastSlot(k.c, at(k.now))), k.slot) << k.c.schedule << " " << k.c.time << " at " << k.now;
  }
}

TEST_F(BackupSlot, NoSlotWhenOffOrTimeUnreadable) {
  for (const auto& c : {plan("off", "03:30"), plan("daily", "3:30"), plan("daily", "24:00"),
                        plan("monthly", "03:30"), plan("hourly", "")}) {
    EXPECT_FALSE(lastSlot(c, at("2026-01-14T12:00:00+01:00"))) << c.schedule << " " << c.time;
  }
}

TEST_F(BackupSlot, DueWithinTwelveHoursOfASlotNotYetRun) {
  const BackupConfig c = plan("daily", "03:30");
  const base::Time never;
  // Switched on at 10:00 with no automatic run yet: due at once.
  EXPECT_TRUE(dueSlot(c, false, never, at("2026-01-14T10:00:00+01:00")));
  // Up at 15:00 the 03:30 slot is caught up, at 16:00 it is too old.
  EXPECT_TRUE(dueSlot(c, false, never, at("2026-01-14T15:00:00+01:00")));
  EXPECT_FALSE(dueSlot(c, false, never, at("2026-01-14T16:00:00+01:00")));
  // Ran at the slot: not again; a run going on holds the next one back.
  EXPECT_FALSE(dueSlot(c, false, at("2026-01-14T03:30:00+01:00"), at("2026-01-14T04:00:00+01:00")));
  EXPECT_FALSE(dueSlot(c, true, never, at("2026-01-14T04:00:00+01:00")));
  EXPECT_TRUE(dueSlot(c, false, at("2026-01-13T03:30:10+01:00"), at("2026-01-14T03:30:20+01:00")));
}

// A scheduler ticking every 30 seconds of a test clock from the day before
// each change to the day after, with runs taking no time: every slot of the
// wall clock runs exactly once.
TEST_F(BackupSlot, EverySlotRunsOnceAcrossBothClockChanges) {
  struct Case {
    BackupConfig c;
    const char* from;
    int hours;  // three calendar days: 71 around the short day, 73 around the long one
    std::map<std::string, int> expected;  // local day → runs
  } cases[] = {
      {plan("daily", "02:30"), "2026-03-28T00:00:00+01:00", 71,
       {{"2026-03-28", 1}, {"2026-03-29", 1}, {"2026-03-30", 1}}},
      {plan("daily", "02:30"), "2026-10-24T00:00:00+02:00", 73,
       {{"2026-10-24", 1}, {"2026-10-25", 1}, {"2026-10-26", 1}}},
      {plan("daily", "03:30"), "2026-03-28T00:00:00+01:00", 71,
       {{"2026-03-28", 1}, {"2026-03-29", 1}, {"2026-03-30", 1}}},
      {plan("daily", "03:30"), "2026-10-24T00:00:00+02:00", 73,
       {{"2026-10-24", 1}, {"2026-10-25", 1}, {"2026-10-26", 1}}},
      // Hourly: 24 wall-clock hours a day; on the short day 02:15 and 03:15
      // fall together, on the long day 02:15 runs at its first occurrence.
      {plan("hourly", "00:15", 1), "2026-03-28T00:00:00+01:00", 71,
       {{"2026-03-28", 24}, {"2026-03-29", 23}, {"2026-03-30", 24}}},
      {plan("hourly", "00:15", 1), "2026-10-24T00:00:00+02:00", 73,
       {{"2026-10-24", 24}, {"2026-10-25", 24}, {"2026-10-26", 24}}},
      {plan("hourly", "02:00", 12), "2026-10-24T00:00:00+02:00", 73,
       {{"2026-10-24", 2}, {"2026-10-25", 2}, {"2026-10-26", 2}}},
      {plan("weekly", "02:30", 0, 0), "2026-10-24T00:00:00+02:00", 73, {{"2026-10-25", 1}}},
  };
  for (const auto& k : cases) {
    std::map<std::string, int> runs;
    std::map<std::string, int> slotsSeen;
    const base::Time start = at(k.from);
    base::Time lastAuto = start;  // the slots before the start ran already
    for (int tick = 0; tick < k.hours * 120; ++tick) {
      const base::Time now = base::Time::FromUnix(start.Unix() + tick * 30);
      if (auto slot = dueSlot(k.c, false, lastAuto, now)) {
        ++runs[now.Local().Format("%Y-%m-%d")];
        ++slotsSeen[slot->Local().RFC3339()];
        // The tick's time is stored in whole seconds.
        lastAuto = base::Time::FromUnix(now.Unix());
      }
    }
    EXPECT_EQ(runs, k.expected) << k.c.schedule << " " << k.c.time << " from " << k.from;
    for (const auto& [slot, n] : slotsSeen) EXPECT_EQ(n, 1) << "slot " << slot << " ran " << n << " times";
  }
}

}  // namespace
}  // namespace hostweb
