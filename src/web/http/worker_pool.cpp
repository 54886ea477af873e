#include "web/http/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/log.h"

namespace web::http {
namespace {

constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr auto kStuck = std::chrono::milliseconds(50);
constexpr auto kLook = std::chrono::milliseconds(10);

int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WorkerPool::WorkerPool(size_t target, size_t max, ThreadMaker makeThread)
    : target_(std::max<size_t>(1, std::min(target, max))),
      max_(std::max<size_t>(1, max)),
      makeThread_(makeThread ? std::move(makeThread) : [](std::function<void()> fn) { return std::thread(std::move(fn)); }) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  reap();
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= idle_) {
    cv_.notify_one();
    return;
  }
  if (workers_.size() < target_ && spawn()) return;
  // Either every worker is busy, or no thread could be made just now: the
  // monitor replaces stuck workers and retries failed starts.
  ensureMonitor();
  monitorCv_.notify_one();
}

void WorkerPool::shutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  monitorCv_.notify_all();
  std::unordered_map<size_t, Worker> all;
  all.swap(workers_);
  std::thread monitor = std::move(monitor_);
  lock.unlock();
  for (auto& [id, w] : all) w.thread.join();
  if (monitor.joinable()) monitor.join();
  lock.lock();
  reap();
}

size_t WorkerPool::workers() {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_.size();
}

// Under mu_. False when the pool is full or the system gave no thread; the
// queued tasks then wait for a worker that frees up.
bool WorkerPool::spawn() {
  if (stopping_ || workers_.size() >= max_) return false;
  auto id = nextId_++;
  auto busy = std::make_shared<std::atomic<int64_t>>(0);
  try {
    std::thread t = makeThread_([this, id, busy] { run(id, *busy); });
    workers_.emplace(id, Worker{std::move(t), busy});
  } catch (const std::exception& e) {
    if (!failing_) base::LogRaw(std::string("http: kein weiterer Worker-Thread: ") + e.what());
    failing_ = true;
    return false;
  }
  failing_ = false;
  return true;
}

// Under mu_.
void WorkerPool::ensureMonitor() {
  if (monitor_.joinable() || stopping_) return;
  try {
    monitor_ = makeThread_([this] { watch(); });
  } catch (const std::exception& e) {
    // The next submit tries again; until then the workers take the queue.
    if (!failing_) base::LogRaw(std::string("http: kein weiterer Worker-Thread: ") + e.what());
    failing_ = true;
  }
}

void WorkerPool::run(size_t id, std::atomic<int64_t>& busySince) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      busySince.store(now(), std::memory_order_relaxed);
      lock.unlock();
      task();
      task = nullptr;
      busySince.store(0, std::memory_order_relaxed);
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    bool woken = cv_.wait_for(lock, kWorkerIdle, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken && workers_.size() > target_ && workers_.count(id)) {
      // Another thread joins this one; it is about to end anyway.
      exited_.push_back(std::move(workers_[id].thread));
      workers_.erase(id);
      return;
    }
  }
}

// While tasks wait, replaces workers stuck in long tasks, up to the bound.
void WorkerPool::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (tasks_.empty() || idle_ > 0) {
      monitorCv_.wait(lock);
      continue;
    }
    monitorCv_.wait_for(lock, kLook);
    if (stopping_ || tasks_.empty() || idle_ > 0) continue;
    reap();
    const int64_t limit = now() - std::chrono::duration_cast<std::chrono::nanoseconds>(kStuck).count();
    size_t moving = 0;
    for (const auto& [id, w] : workers_) {
      int64_t since = w.busySince->load(std::memory_order_relaxed);
      if (since == 0 || since > limit) ++moving;
    }
    size_t n = std::min({tasks_.size(), target_ > moving ? target_ - moving : 0,
                         max_ > workers_.size() ? max_ - workers_.size() : 0});
    for (; n > 0; --n) {
      if (!spawn()) break;
    }
  }
}

void WorkerPool::reap() {
  for (auto& t : exited_) t.join();
  exited_.clear();
}

}  // namespace web::http
