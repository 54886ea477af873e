/*
 * Turns the difference of two snapshots into per-second rates. Growth is summed device by device
 * before dividing by the elapsed time, so one bad device cannot distort the others.
 */
#include "stats/rates.h"

#include "stats/history.h"

namespace stats {
namespace {

// A counter going from 5000 to 300 adds 0; the unsigned difference would wrap to a huge number.
uint64_t grown(uint64_t before, uint64_t after) { return after >= before ? after - before : 0; }

struct Growth {
  uint64_t first = 0;
  uint64_t second = 0;
};

Growth growth(const std::map<std::string, Counters::Pair>& before, const std::map<std::string, Counters::Pair>& after) {
  Growth g;
  for (const auto& [name, now] : after) {
    auto old = before.find(name);
    if (old == before.end()) continue;
    g.first += grown(old->second.first, now.first);
    g.second += grown(old->second.second, now.second);
  }
  return g;
}

}  // namespace

void fillRates(Point& p, const Counters& before, const Counters& after) {
  p.CPU = RoundTo(BusyPercent(before.cpu, after.cpu), 1);
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  // Without elapsed time the division has no meaning. CPU is set already, as it compares ticks
  // only.
  if (seconds <= 0) {
    p.NetRx = p.NetTx = p.IORd = p.IOWr = 0;
    return;
  }
  const Growth net = growth(before.net, after.net);
  const Growth disk = growth(before.disks, after.disks);
  p.NetRx = static_cast<double>(net.first) / seconds;
  p.NetTx = static_cast<double>(net.second) / seconds;
  // The kernel counts 512-byte sectors here: 1200 sectors in 60 seconds give 10240 bytes per
  // second.
  p.IORd = static_cast<double>(disk.first) * 512 / seconds;
  p.IOWr = static_cast<double>(disk.second) * 512 / seconds;
}

}  // namespace stats
