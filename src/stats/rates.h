// Turning two counter snapshots into the processor share and the byte rates
// of one point.
#pragma once

#include "stats/proc.h"
#include "stats/records.h"

namespace stats {

// Sets CPU, NetRx, NetTx, IORd and IOWr of p from the snapshots before and
// after. A device counts only when it is in both snapshots and its counter
// did not step back (reset, wrap, a device replaced): such a device adds
// nothing for that minute, so no rate is ever negative or a jump of counters
// collected before the device appeared.
void fillRates(Point& p, const Counters& before, const Counters& after);

}  // namespace stats
