/*
 * Turns kernel text and statvfs results into plain numbers. readRaw and ReadCPUTicks fetch text
 * through Sources and pass it to parsers that touch no files themselves. Lines too short to hold
 * the needed columns are skipped, so an unreadable source ends as zeros or an empty map.
 */
#include "stats/proc.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace stats {
namespace {

std::string_view firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// Saturates at the largest value, since a wrapped product would look like a small amount of
// memory.
uint64_t times1024(uint64_t kb) {
  if (kb > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
  return kb * 1024;
}

template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

CPUTicks ParseCPUTicks(std::string_view procStat) {
  CPUTicks t;
  auto fields = base::Fields(firstLine(procStat));
  // Field 0 is the "cpu" label, so counting starts at 1; columns 4 and 5 are idle and iowait.
  for (size_t i = 1; i < fields.size(); ++i) {
    uint64_t v = ParseUint(fields[i]);
    t.total += v;
    if (i == 4 || i == 5) t.idle += v;
  }
  return t;
}

CPUTicks ReadCPUTicks(const Sources& src) { return ParseCPUTicks(src.readOrEmpty("/proc/stat")); }

double BusyPercent(const CPUTicks& before, const CPUTicks& after) {
  if (before.total == 0 || after.total <= before.total) return 0;
  const double total = static_cast<double>(after.total - before.total);
  // iowait may step back on some kernels, so idle is compared as signed.
  const double idle = static_cast<double>(after.idle) - static_cast<double>(before.idle);
  // With 200 more ticks in total and 150 more idle, the result is 25. The clamp catches an idle
  // count that fell (above 100) or outgrew the total (below 0).
  return std::clamp((1.0 - idle / total) * 100.0, 0.0, 100.0);
}

std::map<std::string, uint64_t> MemInfo(const Sources& src) {
  std::map<std::string, uint64_t> out;
  eachLine(src.readOrEmpty("/proc/meminfo"), [&](std::string_view line) {
    auto fields = base::Fields(line);
    if (fields.size() < 2) return;
    std::string key = fields[0];
    if (!key.empty() && key.back() == ':') key.pop_back();
    // The file counts in kB: "MemTotal: 2048 kB" is stored as MemTotal = 2097152.
    out[key] = times1024(ParseUint(fields[1]));
  });
  return out;
}

uint64_t UsedOf(uint64_t total, uint64_t free) { return total > free ? total - free : 0; }

int NumCPU(const Sources& src) {
  int n = 0;
  eachLine(src.readOrEmpty("/proc/cpuinfo"), [&](std::string_view line) {
    if (line.substr(0, 9) == "processor") ++n;
  });
  return std::max(n, 1);
}

double Load1(const Sources& src) {
  auto fields = base::Fields(src.readOrEmpty("/proc/loadavg"));
  return fields.empty() ? 0 : ParseFloat(fields[0]);
}

DiskUsage DiskUsageOf(const struct statvfs& fs) {
  // f_blocks counts in units of f_frsize; f_bsize steps in only when that is zero.
  const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  const uint64_t blocks = fs.f_blocks;
  return DiskUsage{blocks * unit, UsedOf(blocks, fs.f_bfree) * unit};
}

DiskUsage ReadDiskUsage(const std::string& path) {
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) return {};
  return DiskUsageOf(fs);
}

bool IsWholeDisk(std::string_view name) {
  // Compiled once and reused. sda matches while sda1 and nvme0n1p1 do not; dm-0 and md0 are left
  // out too, as their traffic already shows on the disks beneath them.
  static const RE2 wholeDisk("^(sd[a-z]+|vd[a-z]+|xvd[a-z]+|hd[a-z]+|nvme[0-9]+n[0-9]+|mmcblk[0-9]+)$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), wholeDisk);
}

void parseNetDev(std::string_view text, std::map<std::string, Counters::Pair>& out) {
  eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    // The two heading lines hold no colon and drop out here.
    if (colon == std::string_view::npos) return;
    std::string name(base::TrimSpace(line.substr(0, colon)));
    if (name == "lo") return;
    // Splitting after the colon keeps the columns fixed even when no space follows it, as in
    // "eth0:123".
    auto fields = base::Fields(line.substr(colon + 1));
    if (fields.size() < 9) return;
    auto& c = out[name];
    // Column 0 is received bytes and column 8 sent bytes, hence the minimum of nine fields.
    c.first += ParseUint(fields[0]);
    c.second += ParseUint(fields[8]);
  });
}

void parseDiskStats(std::string_view text, std::map<std::string, Counters::Pair>& out) {
  eachLine(text, [&](std::string_view line) {
    auto fields = base::Fields(line);
    // Column 2 is the device name, 5 the sectors read and 9 the sectors written.
    if (fields.size() < 10 || !IsWholeDisk(fields[2])) return;
    auto& c = out[fields[2]];
    c.first += ParseUint(fields[5]);
    c.second += ParseUint(fields[9]);
  });
}

Counters readRaw(const Sources& src) {
  Counters c;
  c.cpu = ReadCPUTicks(src);
  parseNetDev(src.readOrEmpty("/proc/net/dev"), c.net);
  parseDiskStats(src.readOrEmpty("/proc/diskstats"), c.disks);
  return c;
}

}  // namespace stats
