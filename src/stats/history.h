// The history's two series: minute points for a day and quarter-hour
// averages for a month. Pure functions; the caller holds the stats lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "stats/records.h"

namespace stats {

// Half away from zero, to the given number of decimals.
double RoundTo(double v, int decimals);

// Appends a fine point and, for the first sample after a quarter hour ended,
// the average of that quarter hour to the coarse series. Both series are cut
// to their capacity, oldest first.
void add(History& h, const Point& p);

// The points of a range name ("1h", "24h", "7d", "30d"; anything else is the
// last hour) as of the unix time now.
std::vector<Point> selectRange(const History& h, std::string_view range, int64_t now);

}  // namespace stats
