// The statistics of one site and period, read from its access logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "hosting/hostagent/logstats/stats_records.h"

namespace hostagent {

struct statsOptions {
  int64_t now = 0;       // unix seconds; 0: the current time
  unsigned threads = 0;  // at most this many readers; 0: one per processor
  // A plain log of at least twice this size is read in pieces side by side.
  int64_t pieceBytes = 32 << 20;
  // Past it the computation gives up with an error.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Unreadable files and lines are skipped; it fails only past the deadline.
base::Result<DomainStats> computeStats(const std::string& domain, int days, const statsOptions& options = {});

}  // namespace hostagent
