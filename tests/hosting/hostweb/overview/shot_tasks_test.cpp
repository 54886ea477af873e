// One picture task per site, and the memory of a failed one.
#include "hosting/hostweb/overview/shot_tasks.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using hostweb::ShotTasks;
using namespace std::chrono_literals;

// Each of the 16 threads tries the shared site and one of its own, so the wins must add up to 1 +
// 16 = 17.
TEST(ShotTasks, OfManyRacingStartsForOneSiteExactlyOneWins) {
  ShotTasks tasks;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      if (tasks.begin("web.test")) ++won;
      if (tasks.begin("site" + std::to_string(i) + ".test")) ++won;
    });
  }
  // All threads must be joined before the count is read, or late wins would be missed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 17) << "one for web.test, one for each other site";
  EXPECT_TRUE(tasks.running("web.test"));
  tasks.end("web.test", false);
  EXPECT_FALSE(tasks.running("web.test"));
  EXPECT_TRUE(tasks.begin("web.test")) << "a finished task frees the site";
}

TEST(ShotTasks, AFailureIsRememberedUntilTheNextSuccess) {
  ShotTasks tasks;
  const auto t0 = ShotTasks::Clock::now();
  ASSERT_TRUE(tasks.begin("web.test"));
  // The second argument of end() says whether the task failed. The time is passed in, so the test
  // needs no waiting.
  tasks.end("web.test", true, t0);
  EXPECT_TRUE(tasks.failedWithin("web.test", 12h, t0 + 11h));
  // The window excludes its end: a failure at t0 still counts after 11 hours but no longer at
  // exactly 12.
  EXPECT_FALSE(tasks.failedWithin("web.test", 12h, t0 + 12h));
  EXPECT_FALSE(tasks.failedWithin("other.test", 12h, t0));
  ASSERT_TRUE(tasks.begin("web.test"));
  tasks.end("web.test", false, t0 + 1h);
  EXPECT_FALSE(tasks.failedWithin("web.test", 12h, t0 + 2h));
}

}  // namespace
