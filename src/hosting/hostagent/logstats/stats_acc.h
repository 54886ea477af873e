// The counters of one statistics computation, or of the part of it that one
// thread reads. Parts of the same period merge into one, which then makes
// the site's DomainStats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/hostagent/logstats/flat_hash.h"
#include "hosting/hostagent/logstats/log_line.h"
#include "hosting/hostagent/logstats/stats_records.h"

namespace hostagent {

// The calendar days counted: n local days ending with today.
struct statsPeriod {
  int days = 0;
  int64_t start = 0;     // unix seconds of the first day's local midnight
  int64_t firstDay = 0;  // the first day as days since 1970-01-01

  // The n days up to the local day of now.
  static statsPeriod ending(int64_t now, int days);
  std::string date(int index) const;  // "YYYY-MM-DD"
};

class statsAcc {
 public:
  // Its tables live in memory, which must outlive it.
  statsAcc(const statsPeriod& period, std::string site, tableMemory& memory);

  // Counts one line of an access log; lines that cannot be read and lines
  // outside the period count nothing.
  void addLine(std::string_view line);
  void merge(statsAcc&& other);
  // The lines counted so far.
  int64_t lines() const { return lines_; }

  // The result, without the log-file count and the generation time.
  DomainStats result() const;

 private:
  struct dayAcc {
    explicit dayAcc(tableMemory& memory) : visitors(&memory) {}
    int64_t requests = 0, pageviews = 0, bytes = 0, bots = 0;
    int64_t status[4] = {0, 0, 0, 0};  // 2xx to 5xx
    bool seen = false;
    FlatMap64<noValue> visitors;  // visitorKey()
  };
  struct agentInfo {
    bool bot = false;
    uint8_t tag = 0;  // browser * 4 + device
    uint64_t nameHash = 0;
    std::string name;  // bots only
  };

  const agentInfo& agentOf(std::string_view ua, uint64_t hash);
  // Day index and hour of a unix time; the index lies outside the period for
  // lines before or after it.
  void locate(int64_t t, int& day, int& hour);

  statsPeriod period_;
  std::string site_;
  std::vector<dayAcc> days_;
  int64_t hours_[24] = {};
  CountMap pages_, notFound_, referrers_, botNames_, errors_;
  FlatMap64<uint32_t> agentIndex_;
  std::vector<agentInfo> agents_;
  int64_t lines_ = 0;
  int64_t cachedMinute_ = INT64_MIN;
  int cachedDay_ = -1, cachedHour_ = 0;
  logHour hour_;
  std::string cut_, host_;
};

}  // namespace hostagent
