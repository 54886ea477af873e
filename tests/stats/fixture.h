// A fake system root for the statistics readers: files laid out like / in a
// throw-away folder, and a clock that moves only when told to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "stats/clock.h"
#include "stats/sources.h"
#include "support/testenv.h"

namespace statsfixture {

class Root {
 public:
  // Writes an absolute system path ("/proc/stat") below the root.
  void write(const std::string& absolute, const std::string& content) const {
    const std::string path = dir.path() + absolute;
    (void)base::MkdirAll(base::Dir(path), 0755);
    testenv::WriteText(path, content);
  }
  void remove(const std::string& absolute) const { testenv::RemoveAll(dir.path() + absolute); }
  // Sources over this root; the disk figures come from a path that does not
  // exist, so they are 0 unless a test points them elsewhere.
  stats::Sources sources() const { return stats::Sources{dir.path(), dir.path() + "/kein-dateisystem"}; }
  std::string dataDir() const { return dir.path() + "/data"; }

  testenv::TempDir dir;
};

// The first line of /proc/stat: user nice system idle iowait irq softirq.
inline std::string procStat(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait) {
  return "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " + std::to_string(idle) + " " +
         std::to_string(iowait) + " 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 12345\n";
}

class FakeClock : public stats::Clock {
 public:
  explicit FakeClock(int64_t unix) : unix_(unix) {}
  int64_t Unix() override {
    if (failures.load() > 0) {
      failures--;
      throw std::runtime_error("Uhr defekt");
    }
    return unix_.load();
  }
  std::chrono::nanoseconds Monotonic() override { return std::chrono::nanoseconds(mono_.load()); }
  void advance(int64_t seconds) {
    unix_ += seconds;
    mono_ += seconds * 1000000000LL;
  }
  void setUnix(int64_t unix) { unix_ = unix; }  // the wall clock alone is set, the steady one goes on

  std::atomic<int> failures{0};  // the next calls of Unix that throw

 private:
  std::atomic<int64_t> unix_;
  std::atomic<int64_t> mono_{5'000'000'000LL};
};

// A quarter-hour boundary: 1700000100 = 1888889 × 900.
inline constexpr int64_t kQuarter = 1'700'000'100;

}  // namespace statsfixture
