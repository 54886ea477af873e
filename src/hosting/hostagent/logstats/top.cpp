/*
 * Ranks counts with a comparison that breaks ties by key, so distinct keys come out in the same
 * order on every run; the map overload copies its entries into a list and passes it on.
 */
#include "hosting/hostagent/logstats/top.h"

#include <algorithm>

namespace hostagent {

std::vector<Count> top(std::vector<Count> counts, size_t n) {
  const auto before = [](const Count& a, const Count& b) { return a.N != b.N ? a.N > b.N : a.Key < b.Key; };
  if (counts.size() > n) {
    // Orders only the first n entries; the unordered rest is cut off next.
    std::partial_sort(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(n), counts.end(), before);
    counts.resize(n);
  } else {
    std::sort(counts.begin(), counts.end(), before);
  }
  return counts;
}

std::vector<Count> top(const std::map<std::string, int64_t>& counts, size_t n) {
  std::vector<Count> list;
  list.reserve(counts.size());
  for (const auto& [key, count] : counts) list.push_back(Count{key, count});
  return top(std::move(list), n);
}

}  // namespace hostagent
