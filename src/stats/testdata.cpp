// Demonstration history for PANEL_TEST_STATS=1: a plausible day-and-night
// curve, the same on every start.
#include <cmath>
#include <numbers>
#include <random>

#include "base/times.h"
#include "paths/paths.h"
#include "stats/history.h"
#include "stats/sampler.h"

namespace stats {

History fake(const Sources& src, int64_t now) {
  constexpr uint64_t GiB = 1024ull * 1024 * 1024;
  constexpr int64_t day = 86400;
  History h;
  auto mem = MemInfo(src);
  h.Totals = Totals{mem["MemTotal"], mem["SwapTotal"], 80 * GiB, NumCPU(src)};

  std::mt19937_64 gen(1);
  auto r = [&gen] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };  // uniform in [0, 1)
  // Rounds down to the full minute: 125 becomes 120. Adding 60 before the second remainder keeps
  // this right for negative times too.
  const int64_t end = now - ((now % 60) + 60) % 60;
  const int64_t diskStart = end - 31 * day;

  auto point = [&](int64_t t) {
    const int hour = base::Time::FromUnix(t).civil().hour;
    // Runs between 0 and 1 over the day: lowest at hour 2, 0.5 at hour 8 and highest at hour 14.
    const double s = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * (hour - 8) / 24.0);
    Point p;
    p.T = t;
    p.CPU = RoundTo(8 + 30 * s + 12 * r(), 1);
    p.Load = RoundTo(0.3 + 1.6 * s + 0.4 * r(), 2);
    p.Mem = static_cast<uint64_t>((0.42 + 0.15 * s + 0.03 * r()) * static_cast<double>(h.Totals.Mem));
    p.Swap = 125829120;
    // diskStart lies a day before the earliest point, so the difference is never negative when
    // cast; use grows by 900 bytes a second.
    p.Disk = 31 * GiB + 900 * static_cast<uint64_t>(t - diskStart);
    p.NetRx = 40000 + 900000 * s * r();
    p.NetTx = 120000 + 2500000 * s * r();
    p.IORd = 20000 + 300000 * r() * s;
    p.IOWr = 60000 + 500000 * r() * s;
    return p;
  };
  // Both loops draw from the one generator, so their order and the order of the draws in point
  // decide the values.
  for (int64_t t = end - 30 * day; t < end; t += kCoarseStep) h.Coarse.push_back(point(t));
  for (int64_t t = end - day; t <= end; t += 60) h.Fine.push_back(point(t));
  return h;
}

void Sampler::FillTestDataIfAsked() {
  if (paths::Env("PANEL_TEST_STATS") != "1") return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!history_.Fine.empty()) return;
  }
  // Built without the lock, since it reads files; the second check below keeps samples that
  // arrived meanwhile.
  History demo = fake(options_.sources, clock_.Unix());
  std::lock_guard<std::mutex> lock(mu_);
  if (history_.Fine.empty()) history_ = std::move(demo);
}

}  // namespace stats
