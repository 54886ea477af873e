/*
 * Gives each task its own thread, all sharing one mutex, one condition variable and the stopping_
 * flag. every and once differ only in the period handed to start, whose loop ends as soon as wait
 * returns false.
 */
#include "web/background.h"

#include <exception>

#include "base/log.h"

namespace web {

Background::~Background() { stop(); }

void Background::every(std::string name, std::chrono::milliseconds first, std::chrono::milliseconds period,
                       std::function<void()> task) {
  start(std::move(name), first, period, std::move(task));
}

void Background::once(std::string name, std::chrono::milliseconds delay, std::function<void()> task) {
  start(std::move(name), delay, std::nullopt, std::move(task));
}

void Background::start(std::string name, std::chrono::milliseconds first,
                       std::optional<std::chrono::milliseconds> period, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  // A thread added after stop() has swapped the list out would escape its join.
  if (stopping_) return;
  threads_.emplace_back([this, name = std::move(name), first, period, task = std::move(task)] {
    // Without a period the loop ends after one run.
    for (bool go = wait(first); go; go = period && wait(*period)) {
      try {
        task();
      } catch (const std::exception& e) {
        base::Logf("{}: interner Fehler: {}", name, e.what());
      }
    }
  });
}

bool Background::wait(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Background::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Joined with mu_ released, because a waking task must take it again to leave wait().
  for (auto& t : threads) t.join();
}

}  // namespace web
