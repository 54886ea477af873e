/*
 * Exercises the in-memory history: add appends a sample to the Fine series and, once a quarter
 * hour has ended, puts its average into Coarse, while selectRange reads one of the two series by
 * range name. Samples are fed oldest first with hand-made times, so no clock or file is involved.
 * Most expected values hang on boundaries: the ends of quarter hours, the capacities and the age
 * limits.
 */
#include "stats/history.h"

#include <gtest/gtest.h>

#include <limits>

#include "stats/fixture.h"

namespace {

using statsfixture::kQuarter;

stats::Point at(int64_t t, double cpu = 0) {
  stats::Point p;
  p.T = t;
  p.CPU = cpu;
  return p;
}

TEST(StatsHistory, RoundsHalfAwayFromZero) {
  // 12.25 and 0.125 have exact binary forms, so these are true ties; rounding half to even would
  // give 12.2 and 0.12.
  EXPECT_DOUBLE_EQ(stats::RoundTo(12.25, 1), 12.3);
  EXPECT_DOUBLE_EQ(stats::RoundTo(-12.25, 1), -12.3);
  EXPECT_DOUBLE_EQ(stats::RoundTo(0.125, 2), 0.13);
  EXPECT_DOUBLE_EQ(stats::RoundTo(33.333, 1), 33.3);
}

TEST(StatsHistory, FirstSampleAfterAQuarterHourAveragesIt) {
  stats::History h;
  // The disk values sum to 3 × big − 2, far beyond 64 bits; the true mean is big − 2/3, which
  // truncates to big − 1.
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  const struct {
    double cpu, load;
    uint64_t mem, disk;
    double rx;
  } samples[] = {{1.0, 0.1, 1, big, 1}, {2.0, 0.2, 2, big - 1, 2}, {2.0, 0.2, 2, big - 1, 2}};
  int64_t t = kQuarter;
  for (const auto& s : samples) {
    stats::Point p = at(t, s.cpu);
    p.Load = s.load;
    p.Mem = s.mem;
    p.Swap = s.mem * 10;
    p.Disk = s.disk;
    p.NetRx = p.NetTx = p.IORd = p.IOWr = s.rx;
    stats::add(h, p);
    t += 300;
  }
  ASSERT_TRUE(h.Coarse.empty()) << "the quarter hour has not ended yet";
  // This sample triggers the summary but belongs to the next quarter hour, so its 50 must not
  // enter the mean of 1, 2 and 2.
  stats::add(h, at(kQuarter + 900, 50));  // the first sample of the next quarter hour
  ASSERT_EQ(h.Coarse.size(), 1u);
  const stats::Point& c = h.Coarse[0];
  EXPECT_EQ(c.T, kQuarter);
  EXPECT_DOUBLE_EQ(c.CPU, 1.7);    // 1.666… to one decimal
  EXPECT_DOUBLE_EQ(c.Load, 0.17);  // 0.1666… to two decimals
  EXPECT_EQ(c.Mem, 1u);            // 1.666… truncated
  // Swap is averaged from its own sum, 10 + 20 + 20 = 50, and 50 / 3 truncates to 16; ten times
  // the truncated Mem would give 10.
  EXPECT_EQ(c.Swap, 16u);
  EXPECT_EQ(c.Disk, big - 1);  // the sum of large counters must not overflow
  EXPECT_DOUBLE_EQ(c.NetRx, 5.0 / 3);
  EXPECT_DOUBLE_EQ(c.IOWr, 5.0 / 3);

  // Further samples of the new quarter hour add no second point for the old one.
  stats::add(h, at(kQuarter + 960));
  // 1799 is the last second of the second quarter hour, so the summary for that one is still not
  // due.
  stats::add(h, at(kQuarter + 1799));
  EXPECT_EQ(h.Coarse.size(), 1u);
  EXPECT_EQ(h.Fine.size(), 6u);
}

TEST(StatsHistory, AQuarterHourWithoutSamplesGivesNoPoint) {
  stats::History h;
  stats::add(h, at(kQuarter + 10, 10));
  stats::add(h, at(kQuarter + 900, 20));
  ASSERT_EQ(h.Coarse.size(), 1u);
  // The machine was off for an hour: the next sample summarises the empty
  // quarter before it, which yields nothing.
  stats::add(h, at(kQuarter + 4 * 900 + 5, 30));
  EXPECT_EQ(h.Coarse.size(), 1u);
  // The quarter hour directly before this sample holds the single value 30 and gives the second
  // point; the earlier sample of 20 gets none, because the quarter hours in between are not caught
  // up.
  stats::add(h, at(kQuarter + 5 * 900 + 5, 40));
  ASSERT_EQ(h.Coarse.size(), 2u);
  EXPECT_EQ(h.Coarse[1].T, kQuarter + 4 * 900);
  EXPECT_DOUBLE_EQ(h.Coarse[1].CPU, 30);
}

TEST(StatsHistory, SeriesKeepTheirCapacityDroppingTheOldest) {
  stats::History h;
  for (size_t i = 0; i < stats::kFineMax + 5; ++i) stats::add(h, at(kQuarter + static_cast<int64_t>(i) * 60));
  ASSERT_EQ(h.Fine.size(), stats::kFineMax);
  // Samples 0 to kFineMax + 4 were added, five too many, so the oldest one left is number 5.
  EXPECT_EQ(h.Fine.front().T, kQuarter + 5 * 60);
  EXPECT_EQ(h.Fine.back().T, kQuarter + static_cast<int64_t>(stats::kFineMax + 4) * 60);

  // A history decoded with more points than its capacity is cut at the next sample.
  stats::History c;
  for (size_t i = 0; i < stats::kCoarseMax + 3; ++i) c.Coarse.push_back(at(static_cast<int64_t>(i) * 900));
  c.Fine.push_back(at(static_cast<int64_t>(stats::kCoarseMax + 3) * 900 + 1));
  // This sample first adds a point for quarter hour kCoarseMax + 3, making kCoarseMax + 4 points;
  // the cut then drops four, numbers 0 to 3.
  stats::add(c, at(static_cast<int64_t>(stats::kCoarseMax + 4) * 900 + 1));
  ASSERT_EQ(c.Coarse.size(), stats::kCoarseMax);
  EXPECT_EQ(c.Coarse.front().T, 4 * 900);
  EXPECT_EQ(c.Coarse.back().T, static_cast<int64_t>(stats::kCoarseMax + 3) * 900);
}

TEST(StatsHistory, RangeNamesPickSeriesAndAge) {
  const int64_t now = kQuarter + 100 * 86400;
  stats::History h;
  // The ages lie on and just beyond each limit: 3600 and 86400 still count, while 3601 and 86401
  // fall outside the hour and the day. The coarse series below does the same for 7 and 30 days,
  // and unknown names, including "24H", fall back to the hour.
  for (int64_t age : {86400 + 1, 86400, 7200, 3601, 3600, 60, 0}) h.Fine.push_back(at(now - age));
  for (int64_t age : {2592000 + 900, 2592000, 604800 + 900, 604800, 900}) h.Coarse.push_back(at(now - age));

  struct Case {
    const char* range;
    std::vector<int64_t> ages;
  };
  const Case cases[] = {
      {"1h", {3600, 60, 0}},
      {"", {3600, 60, 0}},
      {"2h", {3600, 60, 0}},
      {"24H", {3600, 60, 0}},
      {"24h", {86400, 7200, 3601, 3600, 60, 0}},
      {"7d", {604800, 900}},
      {"30d", {2592000, 604800 + 900, 604800, 900}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got;
    for (const stats::Point& p : stats::selectRange(h, c.range, now)) got.push_back(now - p.T);
    EXPECT_EQ(got, c.ages) << "range " << c.range;
  }
  EXPECT_TRUE(stats::selectRange(stats::History{}, "7d", now).empty());
}

TEST(StatsHistory, DayRangeKeepsEveryThirdPointAboveFiveHundred) {
  const int64_t now = kQuarter + 86400;
  stats::History h;
  // The points run from 86340 seconds ago up to now, so all 1440 lie within the day and 1440 / 3 =
  // 480 remain, starting with the first.
  for (int64_t i = 0; i < 1440; ++i) h.Fine.push_back(at(now - 86340 + i * 60, static_cast<double>(i)));
  auto day = stats::selectRange(h, "24h", now);
  ASSERT_EQ(day.size(), 480u);
  for (size_t k = 0; k < day.size(); ++k) ASSERT_EQ(day[k].CPU, static_cast<double>(3 * k)) << k;

  h.Fine.resize(500);
  EXPECT_EQ(stats::selectRange(h, "24h", now).size(), 500u);
  // One point more than 500 starts the thinning: indexes 0, 3, … 500 remain, which are 167 points.
  h.Fine.push_back(at(now));
  EXPECT_EQ(stats::selectRange(h, "24h", now).size(), 167u);
  // The hour is never thinned.
  EXPECT_EQ(stats::selectRange(h, "1h", now).size(), 1u);
}

}  // namespace
