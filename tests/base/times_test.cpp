// Differences of times as durations.
#include "base/times.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TimeSub, ExactNearbyAndSaturatedFarApart) {
  using std::chrono::nanoseconds;
  // The nanoseconds of b exceed those of a, so the difference has to borrow from the seconds: 5 s
  // + 500 ns - 900 ns = 4999999600 ns.
  const base::Time a = base::Time::FromUnixUTC(1735787045, 500);
  const base::Time b = base::Time::FromUnixUTC(1735787040, 900);
  EXPECT_EQ(a.Sub(b), nanoseconds(4999999600));
  EXPECT_EQ(b.Sub(a), nanoseconds(-4999999600));
  // The zero time lies about 2000 years back, beyond what nanoseconds hold.
  const base::Time zero;
  EXPECT_EQ(a.Sub(zero), nanoseconds(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(zero.Sub(a), nanoseconds(std::numeric_limits<int64_t>::min()));
  // 250 years of 365 days are 7.884e18 ns, still below the int64 limit of about 9.22e18, so this
  // result must be exact and not saturated. The 500 ns that a carries are subtracted.
  const base::Time in250years = base::Time::FromUnixUTC(1735787045 + 250LL * 365 * 86400);
  EXPECT_EQ(in250years.Sub(a), nanoseconds((250LL * 365 * 86400) * 1000000000LL - 500));
}

TEST(TimeNow, UTCIsTheSameInstantWithoutTheZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  const base::Time before = base::Time::Now();
  const base::Time utc = base::Time::NowUTC();
  const base::Time after = base::Time::Now();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_FALSE(utc.Before(before));
  EXPECT_FALSE(after.Before(utc));
  EXPECT_EQ(utc.Offset(), 0);
  // Berlin is 3600 s ahead of UTC in winter and 7200 s in summer, so the test holds on any date.
  EXPECT_TRUE(before.Offset() == 3600 || before.Offset() == 7200) << before.Offset();
  EXPECT_EQ(utc.RFC3339Nano().back(), 'Z');
}

}  // namespace
