/*
 * Turns pairs of counter snapshots into points of a load history, in a background thread or one
 * call at a time. Each sample reads the counters, works out rates against previous_, adds the
 * current memory, swap and disk figures and stores the point under mu_, the lock readers take too.
 * runMu_ guards only the start and stop of the thread. Prime comes before the first SampleOnce, so
 * that there is a snapshot to compare with.
 */
#include "stats/sampler.h"

#include <exception>

#include "base/log.h"
#include "paths/paths.h"
#include "stats/history.h"
#include "stats/rates.h"

namespace stats {
namespace {

// A fault in one step of a background task is logged and the task goes on.
template <class F>
void guarded(std::string_view step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    base::Logf("Statistik: {} fehlgeschlagen: {}", step, e.what());
  } catch (...) {
    base::Logf("Statistik: {} fehlgeschlagen", step);
  }
}

}  // namespace

Sampler::Sampler(SamplerOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : SystemClock()) {}

Sampler::~Sampler() { Stop(); }

std::string Sampler::HistoryPath() const { return paths::Join(paths::Join(options_.dataDir, "stats"), "server.json"); }

void Sampler::Prime() {
  previous_ = readRaw(options_.sources);
  previous_.at = clock_.Monotonic();
}

void Sampler::SampleOnce() {
  const Sources& src = options_.sources;
  Counters now = readRaw(src);
  // The snapshot carries monotonic time, which a change of the system clock does not move; only
  // the point's T is Unix time.
  now.at = clock_.Monotonic();
  Point p;
  p.T = clock_.Unix();
  fillRates(p, previous_, now);
  previous_ = std::move(now);

  p.Load = Load1(src);
  auto mem = MemInfo(src);
  p.Mem = UsedOf(mem["MemTotal"], mem["MemAvailable"]);
  p.Swap = UsedOf(mem["SwapTotal"], mem["SwapFree"]);
  const DiskUsage disk = ReadDiskUsage(src.diskPath);
  p.Disk = disk.used;
  const Totals totals{mem["MemTotal"], mem["SwapTotal"], disk.total, NumCPU(src)};

  // The system's files are read before this, so a reader waits only while the point is added.
  std::lock_guard<std::mutex> lock(mu_);
  history_.Totals = totals;
  add(history_, p);
}

RangeResult Sampler::Range(std::string_view range) {
  const int64_t now = clock_.Unix();
  RangeResult out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.Points = selectRange(history_, range, now);
    out.Totals = history_.Totals;
  }
  if (out.Totals.CPUs == 0) {
    // No sample yet: the machine's own figures; the disk size stays unknown.
    auto mem = MemInfo(options_.sources);
    out.Totals.Mem = mem["MemTotal"];
    out.Totals.Swap = mem["SwapTotal"];
    out.Totals.CPUs = NumCPU(options_.sources);
  }
  return out;
}

History Sampler::Copy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

void Sampler::Run() {
  std::lock_guard<std::mutex> lock(runMu_);
  if (task_.joinable()) return;
  stopping_ = false;
  task_ = std::thread([this] { loop(); });
}

void Sampler::Stop() {
  {
    std::lock_guard<std::mutex> lock(runMu_);
    // Set under runMu_, so the loop cannot check the flag, miss the change and then sleep through
    // the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without runMu_, which the loop must take again before it can see the flag and end.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void Sampler::loop() {
  const auto interval = options_.interval > std::chrono::nanoseconds::zero() ? options_.interval
                                                                             : std::chrono::seconds(60);
  const int saveEvery = options_.saveEvery > 0 ? options_.saveEvery : 1;
  auto next = std::chrono::steady_clock::now() + interval;
  int samples = 0;
  std::unique_lock<std::mutex> lock(runMu_);
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    guarded("Messung", [this] { SampleOnce(); });
    if (++samples >= saveEvery) {
      samples = 0;
      guarded("Speichern", [this] { Save(); });
    }
    lock.lock();
    // Like a ticker, ticks missed while a step ran late are dropped.
    const auto now = std::chrono::steady_clock::now();
    // With a 60 s interval, a deadline at 60 and steps that end at 200, next moves over 120 and
    // 180 to 240.
    next += interval;
    while (next <= now) next += interval;
  }
}

}  // namespace stats
