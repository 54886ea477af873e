// The threads that run request handlers for the HTTPS server.
//
// Up to `target` threads are made as work arrives; beyond that a new thread
// comes only for the workers caught in long handlers (an agent call of
// minutes, a slow client's body): a worker counts as stuck once its task has
// run for a moment, and while tasks wait, the stuck ones are replaced. So a
// burst of quick requests does not grow the pool past the processors, and
// slow handlers do not hold up the rest. Threads end after a while without
// work, beyond the target.
//
// The pool never grows past `max` threads, and a thread that cannot be made
// is not an error: the task waits in the queue for a worker that frees up, and
// the pool tries again later.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace web::http {

// The hard bound on worker threads. Each one reserves a stack of 8 MiB of
// address space (little of it ever touched) and counts against the
// service's task limit, which systemd commonly sets to a few thousand for a
// unit; 256 keeps well inside both on a small server, while a panel that a
// handful of administrators use never needs that many handlers at once: the
// threads past the processors are only ever there for requests that wait
// (agent calls, downloads, slow bodies).
inline constexpr size_t kMaxWorkers = 256;

class WorkerPool {
 public:
  // Makes a thread running fn, or throws (std::system_error, as std::thread
  // does, when the system has no thread to give).
  using ThreadMaker = std::function<std::thread(std::function<void()>)>;

  WorkerPool(size_t target, size_t max = kMaxWorkers, ThreadMaker makeThread = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; never throws for want of a thread.
  void submit(std::function<void()> task);

  // Lets queued and running tasks end and joins every thread.
  void shutdown();

  // Worker threads alive now.
  size_t workers();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<int64_t>> busySince;  // steady ticks in ns; 0 when idle
  };

  bool spawn();
  void ensureMonitor();
  void run(size_t id, std::atomic<int64_t>& busySince);
  void watch();
  void reap();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable monitorCv_;
  std::deque<std::function<void()>> tasks_;
  std::unordered_map<size_t, Worker> workers_;
  std::vector<std::thread> exited_;
  std::thread monitor_;
  size_t idle_ = 0;
  size_t nextId_ = 0;
  const size_t target_;
  const size_t max_;
  ThreadMaker makeThread_;
  bool stopping_ = false;
  bool failing_ = false;  // the last try to make a thread failed (logged once per run of failures)
};

}  // namespace web::http
