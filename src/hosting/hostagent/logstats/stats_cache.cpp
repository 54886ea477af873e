/*
 * Keeps computed access statistics and measured disk usages in one process-wide map, guarded by
 * one mutex. A call looks up its entry under the lock, does the slow reading or measuring without
 * it, then locks again to store the result, so one site's computation does not hold up lookups for
 * another. Two callers that miss together therefore both compute, and the later store stays.
 * Entries are overwritten but not removed here, which lets storedStats still hand out old values.
 */
#include "hosting/hostagent/logstats/stats_cache.h"

#include <map>
#include <memory>
#include <mutex>

#include "hosting/hostagent/logstats/access_logs.h"
#include "hosting/hostagent/logstats/compute_stats.h"
#include "hosting/hostagent/logstats/disk_usage.h"

namespace hostagent {
namespace {

using clock = std::chrono::steady_clock;

constexpr auto kFreshFor = std::chrono::seconds(120);
constexpr auto kUnchangedFor = std::chrono::seconds(600);
constexpr auto kUsageFor = std::chrono::seconds(900);

// One stored value: statistics or a disk usage.
struct cached {
  // Empty in a disk usage entry, which expires by age alone.
  std::string signature;
  clock::time_point stored;
  // Null in a disk usage entry, so readers of statistics must test it before use.
  std::shared_ptr<const DomainStats> stats;
  Usage usage;
};

struct statsCache {
  std::mutex mu;
  std::map<std::string, cached> entries;  // "<domain>|<days>", "du|<domain>"
};

statsCache& cache() {
  static statsCache* c = new statsCache();  // lives for the whole process
  return *c;
}

std::string statsKey(const std::string& domain, int days) { return domain + "|" + std::to_string(days); }

}  // namespace

// One line per log file with path, size and modification time, separated by tabs. A different
// order of the files also counts as a change, and a site without logs gives an empty text.
std::string logSignature(const std::string& domain) {
  const siteLogs logs = accessLogs(domain);
  std::string sig;
  for (const auto& f : logs.files) {
    sig += logs.path(f);
    sig += '\t';
    sig += std::to_string(f.size);
    sig += '\t';
    sig += std::to_string(f.mtimeNs);
    sig += '\n';
  }
  return sig;
}

base::Result<DomainStats> domainStats(const std::string& domain, int days,
                                      std::optional<clock::time_point> deadline) {
  const std::string key = statsKey(domain, days);
  // Taken before the logs are read: lines added during the computation make the next signature
  // differ, so this result cannot pass as unchanged.
  const std::string sig = logSignature(domain);
  {
    std::lock_guard<std::mutex> lock(cache().mu);
    auto it = cache().entries.find(key);
    if (it != cache().entries.end() && it->second.stats) {
      const auto age = clock::now() - it->second.stored;
      // At an age of 60 seconds the entry is returned whatever the logs did, at 300 only if the
      // signature still matches, and from 600 on it is computed again even for unchanged logs.
      if (age < kFreshFor || (age < kUnchangedFor && it->second.signature == sig)) return *it->second.stats;
    }
  }
  statsOptions opt;
  opt.deadline = deadline;
  auto computed = computeStats(domain, days, opt);
  // A failure stores nothing and leaves the previous entry in place for storedStats.
  if (computed.err) return computed.err;
  auto value = std::make_shared<const DomainStats>(computed.value);
  std::lock_guard<std::mutex> lock(cache().mu);
  cached& slot = cache().entries[key];
  slot.signature = sig;
  slot.stored = clock::now();
  slot.stats = std::move(value);
  return computed.value;
}

std::optional<DomainStats> storedStats(const std::string& domain, int days) {
  std::lock_guard<std::mutex> lock(cache().mu);
  auto it = cache().entries.find(statsKey(domain, days));
  if (it == cache().entries.end() || !it->second.stats) return std::nullopt;
  return *it->second.stats;
}

// With fresh set only the lookup is skipped; the new measurement is still stored and serves later
// callers that accept a kept value.
Usage domainUsage(const std::string& domain, bool fresh) {
  const std::string key = "du|" + domain;
  if (!fresh) {
    std::lock_guard<std::mutex> lock(cache().mu);
    auto it = cache().entries.find(key);
    if (it != cache().entries.end() && clock::now() - it->second.stored < kUsageFor) return it->second.usage;
  }
  const Usage usage = measureUsage(domain);
  std::lock_guard<std::mutex> lock(cache().mu);
  cached& slot = cache().entries[key];
  slot.signature.clear();
  slot.stored = clock::now();
  slot.usage = usage;
  return usage;
}

}  // namespace hostagent

namespace hostagent {

// Moves the store times back instead of the clock forward. Values from storedStats are unaffected,
// as it ignores age.
void ageStoredStats(std::chrono::seconds age) {
  std::lock_guard<std::mutex> lock(cache().mu);
  for (auto& [key, entry] : cache().entries) entry.stored -= age;
}

}  // namespace hostagent
