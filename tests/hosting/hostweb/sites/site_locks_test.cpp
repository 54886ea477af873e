// The change lock of a site: later changes wait for earlier ones, give up
// once a certificate job holds it, and the job's watcher, another thread,
// lets it go.
#include "hosting/hostweb/sites/site_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace hostweb {
namespace {

using namespace std::chrono_literals;

TEST(SiteLocks, ChangesWaitAndNamesOfOneUserShareTheLock) {
  auto first = holdSite("a-b.test");
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto second = holdSite("a.b.test");  // the same Linux user, w_a_b_test
    got = second.has_value();
    return got.load();
  });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "did not wait";
  first->release();
  EXPECT_TRUE(waiter.get());
  auto other = holdSite("other.test");
  EXPECT_TRUE(other) << "another site is not held up";
}

TEST(SiteLocks, WaitersGiveUpWhenAJobTakesOverAndTheWatcherFreesIt) {
  auto hold = holdSite("job.test");
  ASSERT_TRUE(hold);
  auto waiter = std::async(std::launch::async, [] { return holdSite("job.test").has_value(); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  hold->forJob();
  EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(holdSite("job.test")) << "refused at once while the job runs";

  // The watcher, a thread of its own, ends the hold.
  std::thread([h = std::move(*hold)]() mutable { h.release(); }).join();
  auto again = holdSite("job.test");
  ASSERT_TRUE(again);
  again->release();
  auto plain = std::async(std::launch::async, [] { return holdSite("job.test").has_value(); });
  EXPECT_TRUE(plain.get()) << "a later holder is an ordinary change again";
}

}  // namespace
}  // namespace hostweb
