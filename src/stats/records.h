// The records of the statistics history (stats/server.json) and of the
// process list. Member names and order are the file's and the pages' format.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace stats {

namespace json = base::json;

// One sample; for coarse points T is the start of the 15-minute interval.
struct Point {
  int64_t T = 0;      // unix seconds
  double CPU = 0;     // percent, one decimal
  double Load = 0;    // one-minute load average
  uint64_t Mem = 0;   // bytes in use (total minus available)
  uint64_t Swap = 0;  // bytes in use
  uint64_t Disk = 0;  // bytes in use on the root file system
  double NetRx = 0;   // bytes per second, all interfaces but lo
  double NetTx = 0;
  double IORd = 0;  // bytes per second, whole disks only
  double IOWr = 0;

  static constexpr auto jsonFields() {
    using P = Point;
    return std::tuple{json::field("t", &P::T),     json::field("cpu", &P::CPU),   json::field("load", &P::Load),
                      json::field("mem", &P::Mem), json::field("swap", &P::Swap), json::field("disk", &P::Disk),
                      json::field("rx", &P::NetRx), json::field("tx", &P::NetTx), json::field("rd", &P::IORd),
                      json::field("wr", &P::IOWr)};
  }
  bool operator==(const Point&) const = default;
};

struct Totals {
  uint64_t Mem = 0;   // total memory in bytes
  uint64_t Swap = 0;  // total swap in bytes
  uint64_t Disk = 0;  // size of the root file system in bytes
  int CPUs = 0;       // 0 until the first sample

  static constexpr auto jsonFields() {
    return std::tuple{json::field("mem", &Totals::Mem), json::field("swap", &Totals::Swap),
                      json::field("disk", &Totals::Disk), json::field("cpus", &Totals::CPUs)};
  }
  bool operator==(const Totals&) const = default;
};

inline constexpr size_t kFineMax = 1440;    // 24 hours of minute points
inline constexpr size_t kCoarseMax = 2976;  // 31 days of 96 quarter hours
inline constexpr int64_t kCoarseStep = 900;

struct History {
  std::vector<Point> Fine;    // oldest first
  std::vector<Point> Coarse;  // oldest first
  stats::Totals Totals;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("fine", &History::Fine), json::field("coarse", &History::Coarse),
                      json::field("totals", &History::Totals)};
  }
};

// What the statistics page draws for one range.
struct RangeResult {
  stats::Totals Totals;
  std::vector<Point> Points;  // never missing: [] when nothing qualifies

  static constexpr auto jsonFields() {
    return std::tuple{json::field("totals", &RangeResult::Totals), json::field("points", &RangeResult::Points)};
  }
};

// One entry of the busiest processes.
struct Proc {
  int PID = 0;
  std::string Name;
  std::string User;
  double CPU = 0;    // percent over the measuring window, one decimal
  uint64_t RSS = 0;  // resident bytes
  std::string Cmd;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("pid", &Proc::PID), json::field("name", &Proc::Name),
                      json::field("user", &Proc::User), json::field("cpu", &Proc::CPU),
                      json::field("rss", &Proc::RSS),  json::omitEmpty("cmd", &Proc::Cmd)};
  }
};

}  // namespace stats
