// Time of one live system snapshot (readSysInfo, 250 ms of it the processor
// window) and of one statistics sample over the real /proc and /.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "stats/sampler.h"
#include "support_tempdir.h"
#include "web/sysinfo.h"

namespace {

// Runs f the given number of times and returns the wall times in ascending order, so the callers
// read the median and p90 by index and the maximum from back(). They index without an emptiness
// check, which needs runs to be at least 1.
template <class F>
std::vector<double> timesMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

}  // namespace

int main() {
  auto snap = timesMs(8, [] { (void)web::readSysInfo(); });
  // With 8 runs, size / 2 is index 4, the fifth smallest time.
  std::printf("readSysInfo: Median %.1f ms, max %.1f ms (davon 250 ms CPU-Messfenster)\n", snap[snap.size() / 2],
              snap.back());

  bench::TempDir dir;
  stats::SamplerOptions options;
  options.dataDir = dir.path();
  stats::Sampler sampler(options);
  // Called outside timesMs, so its cost is in none of the 500 samples.
  sampler.Prime();
  auto sample = timesMs(500, [&] { sampler.SampleOnce(); });
  // p90 is index 500 * 9 / 10 = 450.
  std::printf("stats-Messung (eine Minute): Median %.3f ms, p90 %.3f ms, max %.3f ms\n", sample[sample.size() / 2],
              sample[sample.size() * 9 / 10], sample.back());

  auto save = timesMs(50, [&] { sampler.Save(); });
  std::printf("stats-Speichern (%zu Feinpunkte): Median %.2f ms, max %.2f ms\n", sampler.Copy().Fine.size(),
              save[save.size() / 2], save.back());
  return 0;
}
