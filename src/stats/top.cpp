/*
 * Ranks processes by the processor time they used between two readings of the per-process tick
 * counts. Top takes one reading, sleeps a second and takes another; topBetween then looks up
 * status, user and command line of the pids in the second reading, computes shares, sorts and cuts
 * the list. A process may end between these steps, so a file that cannot be read skips the process
 * or leaves a field empty. Top blocks its caller for at least that second.
 */
#include "stats/top.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "base/text.h"
#include "stats/history.h"
#include "stats/stats.h"

namespace stats {
namespace {

constexpr size_t kCmdMax = 300;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path is without the root, which Sources puts in front when it reads.
std::string procFile(int pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

struct Status {
  std::string name;
  std::string uid;
  uint64_t rss = 0;
};

Status parseStatus(const std::string& text) {
  Status s;
  for (const std::string& line : base::Split(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key(line.data(), colon);
    std::string_view value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    if (key == "Name") {
      s.name = std::string(value);
    } else if (key == "VmRSS" || key == "Uid") {
      auto fields = base::Fields(value);
      if (fields.empty()) continue;
      if (key == "VmRSS") {
        // The kernel gives VmRSS in kB, as in "2048 kB"; the first field times 1024 is bytes, here
        // 2097152.
        s.rss = ParseUint(fields[0]) * 1024;
      } else {
        s.uid = fields[0];
      }
    }
  }
  return s;
}

// NULs between the arguments become blanks; a long line is cut without
// splitting a character.
std::string commandLine(std::string text) {
  std::replace(text.begin(), text.end(), '\0', ' ');
  return base::CutText(base::TrimSpace(text), kCmdMax);
}

long ticksPerSecond() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

}  // namespace

ProcTimes procTimes(const Sources& src) {
  ProcTimes out;
  DIR* dir = ::opendir(src.file("/proc").c_str());
  if (!dir) return out;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    // Nine digits at most keep the pid within an int.
    if (!allDigits(name) || name.size() > 9) continue;
    const int pid = static_cast<int>(ParseUint(name));
    std::string stat = src.readOrEmpty(procFile(pid, "stat"));
    // The name in brackets may hold blanks and brackets of its own.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = base::Fields(std::string_view(stat).substr(close + 1));
    // After the bracket, field 0 is the process state, so 11 and 12 are the user and system ticks,
    // utime and stime.
    if (fields.size() <= 13) continue;
    out[pid] = ParseUint(fields[11]) + ParseUint(fields[12]);
  }
  ::closedir(dir);
  return out;
}

std::vector<Proc> topBetween(const Sources& src, UserNames& users, const ProcTimes& before, const ProcTimes& after,
                             double seconds, int n) {
  std::vector<Proc> out;
  if (n <= 0) return out;
  const double perSecond = static_cast<double>(ticksPerSecond());
  for (const auto& [pid, ticks] : after) {
    auto status = src.read(procFile(pid, "status"));
    if (status.err) continue;
    Status st = parseStatus(status.value);
    if (st.rss == 0) continue;  // kernel threads have no resident size
    Proc p;
    p.PID = pid;
    p.Name = st.name;
    p.User = st.uid.empty() ? std::string() : users.Name(st.uid);
    p.RSS = st.rss;
    p.Cmd = commandLine(src.readOrEmpty(procFile(pid, "cmdline")));
    auto old = before.find(pid);
    // Without the tick comparison, a reused pid with a smaller count would wrap the unsigned
    // difference to a huge share.
    if (old != before.end() && ticks >= old->second && seconds > 0) {
      // At 100 ticks a second, 50 ticks in one second are 50.0; a process busy on two processors
      // reaches 200.0.
      p.CPU = RoundTo(static_cast<double>(ticks - old->second) * 100.0 / (perSecond * seconds), 1);
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Proc& a, const Proc& b) {
    if (a.CPU != b.CPU) return a.CPU > b.CPU;
    if (a.RSS != b.RSS) return a.RSS > b.RSS;
    // The pid settles full ties, so the order does not depend on std::sort, which is not stable.
    return a.PID < b.PID;
  });
  if (out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<Proc> Top(int n) {
  const Sources system;
  const auto start = std::chrono::steady_clock::now();
  ProcTimes before = procTimes(system);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto second = std::chrono::steady_clock::now();
  ProcTimes after = procTimes(system);
  return topBetween(system, SystemUsers(), before, after, std::chrono::duration<double>(second - start).count(), n);
}

}  // namespace stats
