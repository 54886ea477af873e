/*
 * Checks how two counter snapshots become per-second rates in a Point. fillRates divides the
 * growth of each counter by the monotonic time between the snapshots and adds up the devices.
 * Counters that step back, devices that come or go and missing readings must not distort the
 * result.
 */
#include "stats/rates.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Pair = stats::Counters::Pair;

stats::Counters snapshot(std::chrono::nanoseconds at, stats::CPUTicks cpu, std::map<std::string, Pair> net,
                         std::map<std::string, Pair> disks) {
  stats::Counters c;
  c.at = at;
  c.cpu = cpu;
  c.net = std::move(net);
  c.disks = std::move(disks);
  return c;
}

TEST(StatsRates, RatesFromCounterDifferences) {
  auto before = snapshot(10s, {800, 1000}, {{"eth0", {1000, 2000}}, {"eth1", {0, 0}}}, {{"sda", {100, 0}}});
  auto after = snapshot(70s, {1000, 1300}, {{"eth0", {7000, 14000}}, {"eth1", {600, 1200}}}, {{"sda", {220, 60}}});
  stats::Point p;
  stats::fillRates(p, before, after);
  // Idle grows by 200 of 300 ticks; the received bytes of both cards add up to 6000 + 600 over 60
  // seconds.
  EXPECT_DOUBLE_EQ(p.CPU, 33.3);  // 100 of 300 ticks busy, one decimal
  EXPECT_DOUBLE_EQ(p.NetRx, 6600.0 / 60);
  EXPECT_DOUBLE_EQ(p.NetTx, 13200.0 / 60);
  EXPECT_DOUBLE_EQ(p.IORd, 120.0 * 512 / 60);  // sectors of 512 bytes
  EXPECT_DOUBLE_EQ(p.IOWr, 60.0 * 512 / 60);
}

TEST(StatsRates, ResetWrapAndChangingDevicesNeverGiveNegativeOrFalseRates) {
  struct Case {
    const char* name;
    std::map<std::string, Pair> netBefore, netAfter;
    double wantRx, wantTx;
  };
  // Each counter is judged by itself: in the wrapped row the received bytes step back and give 0,
  // while the sent bytes still give 600 / 60 = 10. A wrap is not reconstructed, since it looks
  // just like a reset. Devices present in one snapshot alone add nothing.
  const Case cases[] = {
      {"counter reset", {{"eth0", {5'000'000, 5'000'000}}}, {{"eth0", {600, 1200}}}, 0, 0},
      {"32-bit counter wrapped", {{"eth0", {4'294'967'000, 10}}}, {{"eth0", {200, 610}}}, 0, 10},
      {"interface removed", {{"eth0", {1000, 1000}}, {"ppp0", {9'000'000, 9'000'000}}}, {{"eth0", {1600, 1000}}},
       10, 0},
      {"interface appeared with old counters",
       {{"eth0", {1000, 1000}}},
       {{"eth0", {1600, 1000}}, {"veth9", {800'000'000'000, 900'000'000'000}}},
       10, 0},
      {"interface replaced under the same name", {{"eth0", {70'000, 10}}}, {{"eth0", {10, 20}}}, 0, 10.0 / 60},
  };
  for (const Case& c : cases) {
    stats::Point p;
    stats::fillRates(p, snapshot(0s, {}, c.netBefore, {}), snapshot(60s, {}, c.netAfter, {}));
    EXPECT_GE(p.NetRx, 0) << c.name;
    EXPECT_DOUBLE_EQ(p.NetRx, c.wantRx) << c.name;
    EXPECT_DOUBLE_EQ(p.NetTx, c.wantTx) << c.name;
  }
  // Disks alike: a read counter that stepped back adds nothing.
  stats::Point p;
  // 60 sectors written in 60 seconds make 512 bytes per second.
  stats::fillRates(p, snapshot(0s, {}, {}, {{"sda", {900, 900}}}), snapshot(60s, {}, {}, {{"sda", {30, 960}}}));
  EXPECT_EQ(p.IORd, 0);
  EXPECT_DOUBLE_EQ(p.IOWr, 512);
}

TEST(StatsRates, NoElapsedTimeOrMissingCpuReadingGivesZero) {
  stats::Point p;
  // The stale value shows that fillRates overwrites the field with 0 even when no time has passed.
  p.NetRx = 5;
  auto before = snapshot(60s, {0, 0}, {{"eth0", {0, 0}}}, {});
  auto after = snapshot(60s, {800, 1000}, {{"eth0", {6000, 6000}}}, {});
  stats::fillRates(p, before, after);
  EXPECT_EQ(p.CPU, 0);  // against a missing reading it would be the average since boot
  EXPECT_EQ(p.NetRx, 0);
  EXPECT_EQ(p.NetTx, 0);
}

}  // namespace
