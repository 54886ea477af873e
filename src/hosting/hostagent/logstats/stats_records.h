// The access statistics as the hosting front end reads them: one day (and
// the totals of a period), one entry of a top list, the result for a site
// and period, a site's disk usage, and one row of the overview of all sites.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/times.h"

namespace hostagent {

struct Day {
  std::string Date;  // "YYYY-MM-DD" local; empty in the totals
  int64_t Requests = 0;
  int64_t Pageviews = 0;
  int64_t Visitors = 0;
  int64_t Bytes = 0;
  int64_t Bots = 0;
  int64_t S2 = 0, S3 = 0, S4 = 0, S5 = 0;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("date", &Day::Date),       json::field("requests", &Day::Requests),
                      json::field("pageviews", &Day::Pageviews), json::field("visitors", &Day::Visitors),
                      json::field("bytes", &Day::Bytes),     json::field("bots", &Day::Bots),
                      json::field("s2", &Day::S2),           json::field("s3", &Day::S3),
                      json::field("s4", &Day::S4),           json::field("s5", &Day::S5)};
  }
};

struct Count {
  std::string Key;
  int64_t N = 0;

  bool operator==(const Count&) const = default;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("key", &Count::Key), json::field("count", &Count::N)};
  }
};

struct DomainStats {
  std::string Domain;
  std::vector<Day> Days;  // oldest first, ending with today
  Day Total;
  std::vector<int64_t> Hours = std::vector<int64_t>(24, 0);
  std::vector<Count> Pages, NotFound, Referrers, Browsers, Devices, BotNames, Errors5xx;
  int64_t LogFiles = 0;
  std::string FirstDay;  // left out when no line was counted
  base::Time Generated;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using S = DomainStats;
    return std::tuple{json::field("domain", &S::Domain),         json::field("days", &S::Days),
                      json::field("total", &S::Total),           json::field("hours", &S::Hours),
                      json::field("pages", &S::Pages),           json::field("not_found", &S::NotFound),
                      json::field("referrers", &S::Referrers),   json::field("browsers", &S::Browsers),
                      json::field("devices", &S::Devices),       json::field("bot_names", &S::BotNames),
                      json::field("errors_5xx", &S::Errors5xx),  json::field("log_files", &S::LogFiles),
                      json::omitEmpty("first_day", &S::FirstDay), json::field("generated", &S::Generated)};
  }
};

struct Usage {
  int64_t Public = 0;
  int64_t Logs = 0;
  int64_t Tmp = 0;
  int64_t Files = 0;
  int64_t Total = 0;
  base::Time At;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("public", &Usage::Public), json::field("logs", &Usage::Logs),
                      json::field("tmp", &Usage::Tmp),       json::field("files", &Usage::Files),
                      json::field("total", &Usage::Total),   json::field("at", &Usage::At)};
  }
};

// One row of the overview of all sites, over the last 30 days.
struct Summary {
  std::string Domain;
  int64_t Today = 0;  // page views of the last day
  int64_t Pageviews = 0;
  int64_t Visitors = 0;
  int64_t Bytes = 0;
  int64_t Requests = 0;
  int64_t Errors = 0;  // lines with a 5xx status
  int64_t Disk = 0;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using S = Summary;
    return std::tuple{json::field("domain", &S::Domain),     json::field("today", &S::Today),
                      json::field("pageviews", &S::Pageviews), json::field("visitors", &S::Visitors),
                      json::field("bytes", &S::Bytes),       json::field("requests", &S::Requests),
                      json::field("errors", &S::Errors),     json::field("disk", &S::Disk)};
  }
};

}  // namespace hostagent
