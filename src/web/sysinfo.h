// The live system snapshot of the dashboard, the statistics page and the
// system area, read straight from the kernel's files on every request.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "stats/sources.h"

namespace web {

struct SysInfo {
  std::string Hostname;
  std::string OS;
  std::string Kernel;
  int64_t UptimeSec = 0;
  int CPUs = 0;
  double CPUPct = 0;
  std::string Load;  // the three load averages joined by blanks
  uint64_t MemTotal = 0;
  uint64_t MemUsed = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t DiskTotal = 0;
  uint64_t DiskUsed = 0;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using S = SysInfo;
    return std::tuple{json::field("hostname", &S::Hostname),    json::field("os", &S::OS),
                      json::field("kernel", &S::Kernel),        json::field("uptime_sec", &S::UptimeSec),
                      json::field("cpus", &S::CPUs),            json::field("cpu_pct", &S::CPUPct),
                      json::field("load", &S::Load),            json::field("mem_total", &S::MemTotal),
                      json::field("mem_used", &S::MemUsed),     json::field("swap_total", &S::SwapTotal),
                      json::field("swap_used", &S::SwapUsed),   json::field("disk_total", &S::DiskTotal),
                      json::field("disk_used", &S::DiskUsed)};
  }
};

// Never fails: a source that cannot be read leaves its members at zero or
// empty. Takes the 250 ms of the processor window.
SysInfo readSysInfo(const stats::Sources& from = {});

// Idle and total jiffies of the first line of /proc/stat; (0, 0) when unreadable.
std::pair<uint64_t, uint64_t> cpuTimes(const stats::Sources& from = {});
// Processor use in percent over 250 ms.
double cpuPercent(const stats::Sources& from = {});

// The PRETTY_NAME of an os-release text without its surrounding double
// quotes; the last such line wins, "" when there is none.
std::string prettyName(std::string_view osRelease);

}  // namespace web
