// The web process's background tasks (housekeeping and the periodic checks).
// Each runs in a thread of its own and sleeps only through wait(), so that
// stop() can end and join every one of them: a process that is about to
// exit (a listener that failed) must not have a task still saving the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace web {

class Background {
 public:
  Background() = default;
  ~Background();  // stops
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs task after first and then every period until stop(). An exception
  // from one run is logged under the name; the next run comes as usual.
  void every(std::string name, std::chrono::milliseconds first, std::chrono::milliseconds period,
             std::function<void()> task);
  // Runs task once after delay, unless stop() comes first.
  void once(std::string name, std::chrono::milliseconds delay, std::function<void()> task);

  // Sleeps for d; false (at once) when stop() was called.
  bool wait(std::chrono::milliseconds d);

  // Wakes every task and waits for them to return. Later calls do nothing.
  void stop();

 private:
  void start(std::string name, std::chrono::milliseconds first, std::optional<std::chrono::milliseconds> period,
             std::function<void()> task);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace web
