// The server's load history and its busiest processes, for the statistics
// page and the task list. Everything is read from /proc and /etc/passwd.
#pragma once

#include <string_view>
#include <vector>

#include "stats/records.h"

namespace stats {

// Loads stats/server.json of the data directory, adds demonstration data
// when asked, takes the first snapshot and starts sampling every minute for
// the rest of the process. Later calls do nothing.
void Start();
// Ends the sampler Start began (for tests; the web process never stops it).
void Stop();

// Totals and points of a range: "1h", "24h", "7d", "30d"; any other name,
// the empty one included, is the last hour.
RangeResult Range(std::string_view range);

// The n processes using the most processor time, measured over one second.
std::vector<Proc> Top(int n);

}  // namespace stats
