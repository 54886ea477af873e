/*
 * Holds the host facts the web side reports against known input. One test gives the os-release
 * parser short texts, two build small trees of /proc and /etc files and compare what readSysInfo
 * makes of them, and the last reads the machine the test runs on. The fixture trees reach the code
 * as the stats::Sources that Root hands out, so exact numbers can be expected there, while the
 * real machine is held to ranges.
 */
#include "web/sysinfo.h"

#include <gtest/gtest.h>

#include "stats/fixture.h"
#include "stats/proc.h"

namespace {

using statsfixture::procStat;
using statsfixture::Root;

// One outer pair of quotes and a carriage return at the line's end are dropped, and quotes inside
// the value stay as they are. A missing key and an empty value both give "", so a caller cannot
// tell the two apart.
TEST(SysInfo, PrettyNameOfOsRelease) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"quoted", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"unquoted", "PRETTY_NAME=Ubuntu\n", "Ubuntu"},
      {"empty value", "PRETTY_NAME=\nID=x\n", ""},
      {"empty quotes", "PRETTY_NAME=\"\"\n", ""},
      {"last line wins", "PRETTY_NAME=\"Alt\"\nPRETTY_NAME=\"Neu\"\n", "Neu"},
      {"no such line", "NAME=Debian\nID=debian\n", ""},
      {"indented line does not begin with the key", "  PRETTY_NAME=\"X\"\n", ""},
      {"inner quotes stay", "PRETTY_NAME=\"Der \"beste\" Server\"\n", "Der \"beste\" Server"},
      {"windows line ends", "PRETTY_NAME=\"Debian 12\"\r\nID=debian\r\n", "Debian 12"},
      {"no final line feed", "ID=x\nPRETTY_NAME=\"Ubuntu 24.04 LTS\"", "Ubuntu 24.04 LTS"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(web::prettyName(c.text), c.want) << c.name;
}

TEST(SysInfo, SnapshotOfAFixtureMachine) {
  Root root;
  root.write("/proc/sys/kernel/hostname", "pruefhost\n");
  root.write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  root.write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  root.write("/proc/uptime", "12345.67 99999.10\n");
  root.write("/proc/loadavg", "0.52 0.58 0.59 1/123 4567\n");
  root.write("/proc/meminfo",
             "MemTotal:        8000000 kB\nMemFree: 1000 kB\nMemAvailable:    6000000 kB\n"
             "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n");
  // The four counts add up to 1000, which is the second number of the cpuTimes pair expected
  // below.
  root.write("/proc/stat", procStat(100, 100, 700, 100));
  stats::Sources src = root.sources();
  // Without a disk path the disk figures stay 0, as the next test shows. The fixture directory
  // lies on a real file system, so its size differs by machine and is held to bounds below.
  src.diskPath = root.dir.path();

  const web::SysInfo s = web::readSysInfo(src);
  EXPECT_EQ(s.Hostname, "pruefhost");
  EXPECT_EQ(s.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(s.Kernel, "6.1.0-18-amd64");
  // The fraction is cut off: 12345.67 gives 12345.
  EXPECT_EQ(s.UptimeSec, 12345);
  EXPECT_GE(s.CPUs, 1);
  EXPECT_EQ(s.CPUPct, 0) << "the fixture's counters stand still";
  EXPECT_EQ(s.Load, "0.52 0.58 0.59");
  EXPECT_EQ(s.MemTotal, 8000000ull * 1024);
  // Used is MemTotal less MemAvailable: 8000000 - 6000000 = 2000000 kB, then times 1024 for bytes.
  // MemFree, here 1000 kB, plays no part.
  EXPECT_EQ(s.MemUsed, 2000000ull * 1024);
  EXPECT_EQ(s.SwapTotal, 2000000ull * 1024);
  EXPECT_EQ(s.SwapUsed, 500000ull * 1024);
  EXPECT_GT(s.DiskTotal, 0u);
  EXPECT_LE(s.DiskUsed, s.DiskTotal);

  EXPECT_EQ(web::cpuTimes(src), (std::pair<uint64_t, uint64_t>{800, 1000}));

  // CPU count and disk size depend on the machine, so a copy with fixed values makes the whole
  // JSON text comparable, member order included.
  web::SysInfo shown = s;
  shown.CPUs = 2;
  shown.DiskTotal = 3;
  shown.DiskUsed = 1;
  EXPECT_EQ(base::json::Marshal(shown),
            "{\"hostname\":\"pruefhost\",\"os\":\"Debian GNU/Linux 12 (bookworm)\",\"kernel\":\"6.1.0-18-amd64\","
            "\"uptime_sec\":12345,\"cpus\":2,\"cpu_pct\":0,\"load\":\"0.52 0.58 0.59\",\"mem_total\":8192000000,"
            "\"mem_used\":2048000000,\"swap_total\":2048000000,\"swap_used\":512000000,\"disk_total\":3,"
            "\"disk_used\":1}");
}

TEST(SysInfo, MissingSourcesLeaveZerosAndShortFilesAreNotMisread) {
  Root root;
  // No MemAvailable (kernels before 3.14): all memory counts as used.
  root.write("/proc/meminfo", "MemTotal: 4000 kB\nMemFree: 3000 kB\nSwapTotal: 0 kB\n");
  // Three averages are needed; with two the load stays empty instead of showing a part.
  root.write("/proc/loadavg", "0.10 0.20\n");
  root.write("/proc/uptime", "kaputt\n");
  // /proc/stat, os-release, hostname and kernel release are missing.
  const web::SysInfo s = web::readSysInfo(root.sources());
  EXPECT_EQ(s.Hostname, "");
  EXPECT_EQ(s.OS, "");
  EXPECT_EQ(s.Kernel, "");
  EXPECT_EQ(s.UptimeSec, 0);
  EXPECT_EQ(s.CPUPct, 0);
  EXPECT_EQ(s.Load, "");
  EXPECT_EQ(s.MemTotal, 4000u * 1024);
  // MemFree does not step in for the missing line: the 3000 kB free still count as used.
  EXPECT_EQ(s.MemUsed, 4000u * 1024);
  EXPECT_EQ(s.SwapUsed, 0u);
  EXPECT_EQ(s.DiskTotal, 0u);
  EXPECT_EQ(s.DiskUsed, 0u);
  // With no counters the total is 0 as well, and CPUPct above still has to come out as 0.
  EXPECT_EQ(web::cpuTimes(root.sources()), (std::pair<uint64_t, uint64_t>{0, 0}));

  // Available above total (a kernel rounding glitch) must not wrap around.
  EXPECT_EQ(stats::UsedOf(4000, 4100), 0u);
}

TEST(SysInfo, TheRealMachine) {
  const web::SysInfo s = web::readSysInfo();
  EXPECT_FALSE(s.Hostname.empty());
  EXPECT_FALSE(s.Kernel.empty());
  EXPECT_GT(s.MemTotal, 0u);
  EXPECT_LE(s.MemUsed, s.MemTotal);
  EXPECT_GT(s.DiskTotal, 0u);
  EXPECT_GE(s.CPUPct, 0);
  EXPECT_LE(s.CPUPct, 100);
  EXPECT_GT(s.UptimeSec, 0);
}

}  // namespace
