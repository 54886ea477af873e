// The worker pool of the HTTPS server on its own: its bound on threads, and
// what it does when the system gives no more threads.
#include "web/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using web::http::WorkerPool;

// Tasks that wait at the gate until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  int done = 0;

  std::function<void()> task() {
    return [this] {
      std::unique_lock<std::mutex> l(mu);
      ++entered;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      ++done;
      cv.notify_all();
    };
  }
  void openUp() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  void waitEntered(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return entered >= n; });
  }
  void waitDone(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done >= n; });
  }
};

// Makes real threads while allowed, and otherwise fails the way std::thread
// fails when the system has no thread left.
struct Threads {
  std::atomic<bool> refuse{false};
  std::atomic<int> made{0};
  std::atomic<int> refused{0};
  WorkerPool::ThreadMaker maker() {
    return [this](std::function<void()> fn) {
      if (refuse) {
        ++refused;
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      }
      ++made;
      return std::thread(std::move(fn));
    };
  }
};

TEST(WorkerPool, NeverGrowsPastItsBound) {
  Gate gate;
  {
    WorkerPool pool(1, 3);
    for (int i = 0; i < 8; ++i) pool.submit(gate.task());
    gate.waitEntered(3);  // the first worker, then two replacements for stuck ones
    // The monitor replaces workers stuck for 50 ms and looks every 10 ms; in
    // this much time an unbounded pool would have started every task.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard<std::mutex> l(gate.mu);
      EXPECT_EQ(gate.entered, 3);
    }
    EXPECT_EQ(pool.workers(), 3u);
    gate.openUp();
    gate.waitDone(8);  // the queued tasks ran on the bounded workers
  }
  EXPECT_EQ(gate.done, 8);
}

TEST(WorkerPool, ATaskWaitsWhenNoThreadCanBeMade) {
  Threads threads;
  Gate gate;
  testing::internal::CaptureStderr();
  {
    WorkerPool pool(4, 8, threads.maker());
    pool.submit(gate.task());
    gate.waitEntered(1);
    threads.refuse = true;
    // Neither a worker nor the monitor can start: submit must neither throw
    // nor lose the tasks.
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(pool.submit(gate.task()));
    EXPECT_GT(threads.refused.load(), 0);
    EXPECT_EQ(pool.workers(), 1u);
    gate.openUp();
    gate.waitDone(6);  // the one worker took the queue once it was free

    // Threads can be had again: the pool grows as before.
    threads.refuse = false;
    Gate second;
    for (int i = 0; i < 4; ++i) pool.submit(second.task());
    second.waitEntered(4);
    second.openUp();
    second.waitDone(4);
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: kein weiterer Worker-Thread"), std::string::npos) << log;
}

}  // namespace
