// The statistics and disk usage of a site as the actions hand them out:
// computed on demand and kept for a short time in the agent's memory.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "hosting/hostagent/logstats/stats_records.h"

namespace hostagent {

// A text that changes whenever one of the site's access logs changes (its
// name, size or modification time).
std::string logSignature(const std::string& domain);

// computeStats, kept for 120 seconds, or for 600 while the logs are
// unchanged. Past the deadline it fails.
base::Result<DomainStats> domainStats(const std::string& domain, int days,
                                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The stored statistics of a site and period of any age, if there are any.
std::optional<DomainStats> storedStats(const std::string& domain, int days);

// The site's disk usage, kept for 15 minutes unless fresh.
Usage domainUsage(const std::string& domain, bool fresh);

}  // namespace hostagent

namespace hostagent {

// Makes every stored value older by age, as if that time had passed.
void ageStoredStats(std::chrono::seconds age);

}  // namespace hostagent
