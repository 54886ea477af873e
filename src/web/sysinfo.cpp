/*
 * Builds a snapshot of the host by reading small text sources through stats::Sources and parsing
 * each into its member of SysInfo. readSysInfo runs the helpers one after another, and a source
 * that yields nothing leaves the default in place. Host name and kernel release fall back to
 * system calls only when from.real() holds. The processor share needs two tick readings with a
 * sleep between them, so it is taken last.
 */
#include "web/sysinfo.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "stats/proc.h"

namespace web {
namespace {

constexpr auto kCPUWindow = std::chrono::milliseconds(250);

std::string firstLineTrimmed(const std::string& text) {
  std::string_view v(text);
  // Without a newline find returns npos, and substr then keeps the whole text.
  v = v.substr(0, v.find('\n'));
  return std::string(base::TrimSpace(v));
}

std::string hostname(const stats::Sources& from) {
  std::string name = firstLineTrimmed(from.readOrEmpty("/proc/sys/kernel/hostname"));
  if (name.empty() && from.real()) {
    // The buffer is zeroed and its last byte withheld from the call, so the name stays terminated
    // even if it is cut short.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) name = buf;
  }
  return name;
}

// The release of the system's name record: at most 65 bytes, up to the first
// zero byte.
std::string kernelRelease(const stats::Sources& from) {
  std::string release = firstLineTrimmed(from.readOrEmpty("/proc/sys/kernel/osrelease"));
  if (release.empty() && from.real()) {
    struct utsname u;
    if (::uname(&u) == 0) release.assign(u.release, ::strnlen(u.release, sizeof u.release));
  }
  release = release.substr(0, release.find('\0'));
  if (release.size() > 65) release.resize(65);
  return release;
}

int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on: pinned to 2 of 8, it gives 2.
  // The call can fail where the machine has more processors than cpu_set_t holds; the online count
  // below then steps in, with 1 as the floor.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

std::string prettyName(std::string_view osRelease) {
  constexpr std::string_view key = "PRETTY_NAME=";
  std::string name;
  for (const std::string& raw : base::Split(osRelease, "\n")) {
    std::string_view line(raw);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // On a line shorter than the key, substr returns just what is there, so the comparison fails
    // without a length check.
    if (line.substr(0, key.size()) != key) continue;
    name = std::string(base::Trim(line.substr(key.size()), "\""));
  }
  return name;
}

std::pair<uint64_t, uint64_t> cpuTimes(const stats::Sources& from) {
  const stats::CPUTicks t = stats::ReadCPUTicks(from);
  return {t.idle, t.total};
}

double cpuPercent(const stats::Sources& from) {
  const stats::CPUTicks before = stats::ReadCPUTicks(from);
  std::this_thread::sleep_for(kCPUWindow);
  const stats::CPUTicks after = stats::ReadCPUTicks(from);
  return stats::BusyPercent(before, after);
}

SysInfo readSysInfo(const stats::Sources& from) {
  SysInfo s;
  s.Hostname = hostname(from);
  s.OS = prettyName(from.readOrEmpty("/etc/os-release"));
  s.Kernel = kernelRelease(from);

  auto uptime = base::Fields(from.readOrEmpty("/proc/uptime"));
  if (!uptime.empty()) {
    const double seconds = stats::ParseFloat(uptime[0]);
    // The upper bound lies just under the int64_t maximum of about 9.22e18, because casting a
    // larger double is undefined. NaN fails both comparisons. A text of "12345.67" is stored as
    // 12345.
    if (seconds > 0 && seconds < 9.2e18) s.UptimeSec = static_cast<int64_t>(seconds);
  }

  auto load = base::Fields(from.readOrEmpty("/proc/loadavg"));
  if (load.size() >= 3) s.Load = load[0] + " " + load[1] + " " + load[2];

  auto mem = stats::MemInfo(from);
  s.MemTotal = mem["MemTotal"];
  s.MemUsed = stats::UsedOf(s.MemTotal, mem["MemAvailable"]);
  s.SwapTotal = mem["SwapTotal"];
  s.SwapUsed = stats::UsedOf(s.SwapTotal, mem["SwapFree"]);

  const stats::DiskUsage disk = stats::ReadDiskUsage(from.diskPath);
  s.DiskTotal = disk.total;
  s.DiskUsed = disk.used;

  s.CPUs = usableCPUs();
  s.CPUPct = cpuPercent(from);
  return s;
}

}  // namespace web
