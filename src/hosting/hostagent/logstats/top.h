// A top list from counts per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hosting/hostagent/logstats/stats_records.h"

namespace hostagent {

// Highest count first, equal counts by key in ascending byte order, at most
// n entries.
std::vector<Count> top(const std::map<std::string, int64_t>& counts, size_t n);
std::vector<Count> top(std::vector<Count> counts, size_t n);

}  // namespace hostagent
