#include "web/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Counts runs and lets the test wait for a number of them.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void add() {
    std::lock_guard<std::mutex> l(mu);
    ++n;
    cv.notify_all();
  }
  void waitFor(int want) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return n >= want; });
  }
};

TEST(Background, ARunThatThrowsDoesNotEndItsTask) {
  Runs runs;
  web::Background b;
  b.every("immer", milliseconds(0), milliseconds(1), [&] {
    runs.add();
    throw std::runtime_error("absichtlich");
  });
  runs.waitFor(3);
  b.stop();
  const int after = runs.n;
  b.every("zu spät", milliseconds(0), milliseconds(1), [&] { runs.add(); });
  b.stop();
  EXPECT_EQ(runs.n, after) << "nothing runs once stopped";
}

TEST(Background, OnceRunsOnce) {
  Runs once, ticks;
  web::Background b;
  b.once("einmal", milliseconds(0), [&] { once.add(); });
  b.every("Takt", milliseconds(0), milliseconds(1), [&] { ticks.add(); });
  once.waitFor(1);
  ticks.waitFor(20);  // time enough for the once task to come round again
  b.stop();
  EXPECT_EQ(once.n, 1);
}

TEST(Background, StopEndsTasksWaitingForTheirFirstRun) {
  std::atomic<bool> ran{false};
  web::Background b;
  b.once("später", hours(1), [&] { ran = true; });
  b.every("später", hours(1), hours(1), [&] { ran = true; });
  b.stop();  // returns only when both threads have ended
  EXPECT_FALSE(ran);
}

}  // namespace
