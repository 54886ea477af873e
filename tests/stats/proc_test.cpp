/*
 * Checks the parsers for the Linux /proc files and the disk usage figures. Some tests hand text
 * straight to a parser, others write files below a temporary root and read them through Sources.
 * Damaged, short or missing input has to end in zeros or skipped entries, because the readers have
 * no error result here. The disk usage test also asks the real file system, where only bounds can
 * be checked.
 */
#include "stats/proc.h"

#include <gtest/gtest.h>

#include "stats/fixture.h"

namespace {

using statsfixture::Root;

TEST(StatsProc, CPUTicksSumTheFirstLineAndCountIowaitAsIdle) {
  stats::CPUTicks t = stats::ParseCPUTicks("cpu  10 2 30 400 50 6 7 8 0 0\ncpu0 999 999 999 999 999\n");
  // 10 + 2 + 30 + 400 + 50 + 6 + 7 + 8 = 513, and idle is 400 + 50; the cpu0 line must add
  // nothing.
  EXPECT_EQ(t.total, 513u);
  EXPECT_EQ(t.idle, 450u);
  t = stats::ParseCPUTicks("cpu 1 x 3\n");  // a field that is no number counts 0
  EXPECT_EQ(t.total, 4u);
  EXPECT_EQ(t.idle, 0u);
  t = stats::ParseCPUTicks("");
  EXPECT_EQ(t.total, 0u);
}

TEST(StatsProc, BusyPercentStaysWithinZeroAndHundred) {
  struct Case {
    const char* name;
    stats::CPUTicks before, after;
    double want;
  };
  // The pairs are {idle, total}. In the first row idle grows by 750 of 1000 ticks, which leaves 25
  // percent busy. When idle falls by 10 while total grows by 100, the raw share would be 110
  // percent and is held at 100.
  const Case cases[] = {
      {"a quarter busy", {750, 1000}, {1500, 2000}, 25.0},
      {"no growth", {750, 1000}, {750, 1000}, 0},
      {"total stepped back", {750, 1000}, {10, 20}, 0},
      {"first reading missing", {0, 0}, {750, 1000}, 0},
      {"iowait stepped back", {800, 1000}, {790, 1100}, 100.0},
      {"idle grew faster than total", {100, 1000}, {400, 1100}, 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(stats::BusyPercent(c.before, c.after), c.want) << c.name;
}

TEST(StatsProc, MemInfoCpuCountAndLoadFromFixtureFiles) {
  Root root;
  root.write("/proc/meminfo",
             "MemTotal:        8000000 kB\nMemFree: 100 kB\nMemAvailable:    6000000 kB\nHugePages_Total:       0\n"
             "Kaputt:  viel kB\nAllein\n");
  // The word "processor" also appears as a value in the flags line, so counting it anywhere in the
  // text would give 3 instead of 2.
  root.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\nflags : processor\n");
  root.write("/proc/loadavg", "0.75 0.50 0.25 1/200 1234\n");
  const auto src = root.sources();
  auto mem = stats::MemInfo(src);
  EXPECT_EQ(mem["MemTotal"], 8000000ull * 1024);
  EXPECT_EQ(mem["MemAvailable"], 6000000ull * 1024);
  EXPECT_EQ(mem["HugePages_Total"], 0u);
  EXPECT_EQ(mem["Kaputt"], 0u);
  // count is used because operator[] would insert the missing key and give 0, hiding that a line
  // without a colon makes no entry.
  EXPECT_EQ(mem.count("Allein"), 0u);
  EXPECT_EQ(stats::NumCPU(src), 2);
  EXPECT_DOUBLE_EQ(stats::Load1(src), 0.75);

  Root empty;
  EXPECT_TRUE(stats::MemInfo(empty.sources()).empty());
  // A missing cpuinfo still counts as one processor.
  EXPECT_EQ(stats::NumCPU(empty.sources()), 1);
  EXPECT_EQ(stats::Load1(empty.sources()), 0);
  // "nan" is text that number parsers such as strtod accept, so it has to be turned into 0
  // explicitly; JSON has no way to write it.
  empty.write("/proc/loadavg", "nan 1 2\n");
  EXPECT_EQ(stats::Load1(empty.sources()), 0);
}

TEST(StatsProc, WholeDisksOnly) {
  for (const char* name : {"sda", "sdab", "vdb", "xvda", "hdc", "nvme0n1", "nvme12n3", "mmcblk0"}) {
    EXPECT_TRUE(stats::IsWholeDisk(name)) << name;
  }
  // A trailing digit alone does not mark a partition: nvme0n1 and mmcblk0 are whole disks, and
  // their partitions carry a "p" with a number. "xsda" shows that the name must match from its
  // start.
  for (const char* name : {"sda1", "vdb2", "nvme0n1p1", "mmcblk0p1", "loop0", "dm-0", "sr0", "md0", "xsda", ""}) {
    EXPECT_FALSE(stats::IsWholeDisk(name)) << name;
  }
}

TEST(StatsProc, NetDevSkipsLoopbackHeadersAndShortLines) {
  std::map<std::string, stats::Counters::Pair> net;
  // Received bytes are the first number after the colon and sent bytes the ninth. "wlan0:300" has
  // no space after the colon, so the name must be split off there and not at white space.
  stats::parseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo: 999999 10 0 0 0 0 0 0 999999 10 0 0 0 0 0 0\n"
      "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      "wlan0:300 1 0 0 0 0 0 0 400 1 0 0 0 0 0 0\n"
      " kurz: 1 2 3\n",
      net);
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net["eth0"].first, 1000u);
  EXPECT_EQ(net["eth0"].second, 2000u);
  EXPECT_EQ(net["wlan0"].first, 300u);
  EXPECT_EQ(net["wlan0"].second, 400u);
}

TEST(StatsProc, DiskStatsCountWholeDisksNotPartitions) {
  std::map<std::string, stats::Counters::Pair> disks;
  // The pair holds sectors read and sectors written, the third and seventh numbers after the name.
  // sdb is a whole disk, but its line ends too early and is left out.
  stats::parseDiskStats(
      "   8       0 sda 100 0 800 10 50 0 400 20 0 30 30\n"
      "   8       1 sda1 100 0 800 10 50 0 400 20 0 30 30\n"
      " 259       0 nvme0n1 1 0 16 1 2 0 32 1 0 1 1\n"
      " 259       1 nvme0n1p1 1 0 16 1 2 0 32 1 0 1 1\n"
      "   7       0 loop0 5 0 40 0 0 0 0 0 0 0 0\n"
      "   8      16 sdb 1 2 3\n",
      disks);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks["sda"].first, 800u);
  EXPECT_EQ(disks["sda"].second, 400u);
  EXPECT_EQ(disks["nvme0n1"].first, 16u);
  EXPECT_EQ(disks["nvme0n1"].second, 32u);
}

TEST(StatsProc, DiskUseCountsReservedBlocksAsFreeLikeDf) {
  struct statvfs fs = {};
  fs.f_bsize = 8192;
  fs.f_frsize = 4096;  // blocks are counted in fragments
  fs.f_blocks = 1000;
  fs.f_bfree = 300;   // free, including the superuser's reserve
  fs.f_bavail = 250;  // free for everyone else
  stats::DiskUsage d = stats::DiskUsageOf(fs);
  EXPECT_EQ(d.total, 1000u * 4096);
  // Used is f_blocks − f_bfree = 700 fragments; taking f_bavail would count the reserve as used
  // and give 750.
  EXPECT_EQ(d.used, 700u * 4096);

  fs.f_frsize = 0;
  EXPECT_EQ(stats::DiskUsageOf(fs).total, 1000u * 8192);
  fs.f_bfree = 2000;  // a file system reporting more free than it has
  // The subtraction is unsigned, so 1000 − 2000 would wrap to a huge number without the limit at
  // 0.
  EXPECT_EQ(stats::DiskUsageOf(fs).used, 0u);

  EXPECT_EQ(stats::ReadDiskUsage("/gibt/es/nicht").total, 0u);
  Root root;
  stats::DiskUsage real = stats::ReadDiskUsage(root.dir.path());
  EXPECT_GT(real.total, 0u);
  EXPECT_LE(real.used, real.total);
}

}  // namespace
