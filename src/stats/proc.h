// Readers of the kernel's counters and figures, shared by the sampler and the
// live system snapshot. Every reader is best effort: a source that cannot be
// read gives zeros.
#pragma once

#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "stats/sources.h"

namespace stats {

// The first line of /proc/stat: idle (idle plus iowait) and all ticks.
struct CPUTicks {
  uint64_t idle = 0;
  uint64_t total = 0;
};
CPUTicks ParseCPUTicks(std::string_view procStat);
CPUTicks ReadCPUTicks(const Sources& src);
// Busy share between two readings in percent, 0 to 100, not rounded. 0 when
// the total did not grow or either reading is missing: a reading against
// zero would give the average since boot, not the last interval.
double BusyPercent(const CPUTicks& before, const CPUTicks& after);

// /proc/meminfo: entry name to bytes. A missing entry reads as 0.
std::map<std::string, uint64_t> MemInfo(const Sources& src);
// total minus free, never below zero.
uint64_t UsedOf(uint64_t total, uint64_t free);

// Processor lines of /proc/cpuinfo, at least 1.
int NumCPU(const Sources& src);

// The first field of /proc/loadavg, 0 when unreadable.
double Load1(const Sources& src);

// Size and use of a file system. Used counts as df does: blocks minus free
// blocks, where free includes the blocks reserved for the superuser.
struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;
};
DiskUsage DiskUsageOf(const struct statvfs& fs);
DiskUsage ReadDiskUsage(const std::string& path);  // zeros when statvfs fails

// Whole block devices (sda, vdb, nvme0n1, mmcblk0, ...), not partitions, so
// that no byte is counted twice.
bool IsWholeDisk(std::string_view name);

// The counter snapshot the sampler takes every minute. Counters are kept per
// interface and per disk so that one device that resets, disappears or shows
// up with counters from before does not turn the sum into a false rate.
struct Counters {
  struct Pair {
    uint64_t first = 0;
    uint64_t second = 0;
  };
  std::chrono::nanoseconds at{};  // monotonic time of the snapshot
  CPUTicks cpu;
  std::map<std::string, Pair> net;    // received and sent bytes, all interfaces but lo
  std::map<std::string, Pair> disks;  // sectors read and written, whole disks
};
// Reads /proc/stat, /proc/net/dev and /proc/diskstats; sets no time.
Counters readRaw(const Sources& src);
void parseNetDev(std::string_view text, std::map<std::string, Counters::Pair>& out);
void parseDiskStats(std::string_view text, std::map<std::string, Counters::Pair>& out);

}  // namespace stats
