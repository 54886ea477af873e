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
  // What the lines of a user agent count as, worked out at its first line.
  struct agentInfo {
    uint32_t bot;  // 0 for a person, else 1 + its entry in bots_
    uint8_t tag;   // a person's browser * 4 + device
  };
  struct botEntry {
    uint64_t hash;
    std::string name;
  };

  agentInfo agentOf(std::string_view ua, uint64_t hash);
  // Day index and hour of a unix time; the index lies outside the period for
  // lines before or after it.
  void locate(int64_t t, int& day, int& hour);

  statsPeriod period_;
  std::string site_;
  std::vector<dayAcc> days_;
  int64_t hours_[24] = {};
  CountMap pages_, notFound_, referrers_, botNames_, errors_;
  FlatMap64<agentInfo> agents_;
  std::vector<botEntry> bots_;
  int64_t lines_ = 0;
  int64_t cachedMinute_ = INT64_MIN;
  int cachedDay_ = -1, cachedHour_ = 0;
  logHour hour_;
  logLine line_;  // the line being counted, kept to save its set-up per line
  std::string cut_, host_;
};

}  // namespace hostagent
