/*
 * Keeps the minute series and derives the quarter-hour series from it. add appends the point first
 * and then averages out of Fine, so Fine must still hold the quarter hour that ended. selectRange
 * picks one series, filters it by age and changes nothing.
 */
#include "stats/history.h"

#include <cmath>

namespace stats {
namespace {

constexpr size_t kThinAbove = 500;

template <class T>
void keepNewest(std::vector<T>& v, size_t max) {
  if (v.size() > max) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - max));
}

// Integer division truncates toward zero; this rounds down, so floorDiv(-1, 900) is -1 and not 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The mean of whole byte counts, truncated; summed wide so that no sum of
// large counters overflows.
struct ByteMean {
  unsigned __int128 sum = 0;
  void addValue(uint64_t v) { sum += v; }
  uint64_t mean(size_t n) const { return static_cast<uint64_t>(sum / n); }
};

}  // namespace

double RoundTo(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

void add(History& h, const Point& p) {
  h.Fine.push_back(p);
  keepNewest(h.Fine, kFineMax);

  // Start of the last full quarter hour: T = 1900 floors to 1800, so begin is 900 and the window
  // covers 900 to 1799.
  const int64_t begin = floorDiv(p.T, kCoarseStep) * kCoarseStep - kCoarseStep;
  // Later points of the same quarter hour stop here, so its average is stored once and add keeps
  // Coarse ascending.
  if (!h.Coarse.empty() && h.Coarse.back().T >= begin) return;

  size_t n = 0;
  double cpu = 0, load = 0, rx = 0, tx = 0, rd = 0, wr = 0;
  ByteMean mem, swap, disk;
  for (const Point& f : h.Fine) {
    if (f.T < begin || f.T >= begin + kCoarseStep) continue;
    ++n;
    cpu += f.CPU;
    load += f.Load;
    mem.addValue(f.Mem);
    swap.addValue(f.Swap);
    disk.addValue(f.Disk);
    rx += f.NetRx;
    tx += f.NetTx;
    rd += f.IORd;
    wr += f.IOWr;
  }
  // A gap in sampling leaves no coarse point, and the divisions below never see zero.
  if (n == 0) return;
  const double count = static_cast<double>(n);
  Point c;
  c.T = begin;
  c.CPU = RoundTo(cpu / count, 1);
  c.Load = RoundTo(load / count, 2);
  c.Mem = mem.mean(n);
  c.Swap = swap.mean(n);
  c.Disk = disk.mean(n);
  c.NetRx = rx / count;
  c.NetTx = tx / count;
  c.IORd = rd / count;
  c.IOWr = wr / count;
  h.Coarse.push_back(c);
  keepNewest(h.Coarse, kCoarseMax);
}

std::vector<Point> selectRange(const History& h, std::string_view range, int64_t now) {
  const std::vector<Point>* series = &h.Fine;
  int64_t span = 3600;
  if (range == "24h") {
    span = 86400;
  } else if (range == "7d") {
    series = &h.Coarse;
    span = 7 * 86400;
  } else if (range == "30d") {
    series = &h.Coarse;
    span = 30 * 86400;
  }
  const int64_t since = now - span;
  std::vector<Point> out;
  for (const Point& p : *series) {
    if (p.T >= since) out.push_back(p);
  }
  if (range == "24h" && out.size() > kThinAbove) {
    // Every third point keeps the day's chart near 480 points.
    size_t kept = 0;
    // kept never runs ahead of i, so the thinning can work in place.
    for (size_t i = 0; i < out.size(); i += 3) out[kept++] = out[i];
    out.resize(kept);
  }
  return out;
}

}  // namespace stats
