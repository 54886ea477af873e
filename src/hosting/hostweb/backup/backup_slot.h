// When the backup schedule was last due. Slots are wall-clock times of the
// server's zone: on the day the clocks go forward a slot inside the skipped
// hour falls due right after the jump, on the day they go back a slot inside
// the repeated hour is due at its first occurrence only. Together with the
// stored time of the last automatic run this makes every slot run exactly
// once across both changes.
#pragma once

#include <optional>

#include "base/times.h"

namespace hostweb {

struct BackupConfig;

// The latest moment at or before now at which the schedule was due; nothing
// when it is off or its time is unreadable.
std::optional<base::Time> lastSlot(const BackupConfig& c, const base::Time& now);

// The slot an automatic run is due for at now: there is a slot, no run is
// recorded as going on, the last automatic run lies before the slot and the
// slot is less than 12 hours old.
std::optional<base::Time> dueSlot(const BackupConfig& c, bool running, const base::Time& lastAuto,
                                  const base::Time& now);

// The moment the server's clock shows hour:minute on the given date: the
// first of two when the hour repeats, shifted by the jump when it is skipped.
base::Time localWallTime(int year, int month, int day, int hour, int minute);

}  // namespace hostweb
