// The processes that use the most processor time right now.
#pragma once

#include <map>
#include <vector>

#include "stats/records.h"
#include "stats/sources.h"
#include "stats/users.h"

namespace stats {

// User plus system clock ticks of every process, by pid.
using ProcTimes = std::map<int, uint64_t>;
ProcTimes procTimes(const Sources& src);

// The processes of the second reading with their share of one processor
// over the seconds between the readings, busiest first (equal shares by
// resident size), at most n of them. Kernel threads are left out.
std::vector<Proc> topBetween(const Sources& src, UserNames& users, const ProcTimes& before, const ProcTimes& after,
                             double seconds, int n);

}  // namespace stats
