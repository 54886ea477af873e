// The once-a-minute sampler and the history it keeps. The web process runs
// one for its whole life (see stats.h); tests make their own over fixture
// trees with a clock of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "stats/clock.h"
#include "stats/proc.h"
#include "stats/records.h"
#include "stats/sources.h"

namespace stats {

struct SamplerOptions {
  Sources sources;
  std::string dataDir;     // the history is stats/server.json below it
  Clock* clock = nullptr;  // SystemClock() when not set
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  int saveEvery = 5;  // samples between two saves
};

class Sampler {
 public:
  explicit Sampler(SamplerOptions options);
  ~Sampler();  // stops the sampling task
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Reads the saved history. A file that cannot be decoded is set aside as
  // server.json.corrupt-<time> and the history starts empty.
  void Load();
  // Fills an empty history with demonstration data when PANEL_TEST_STATS is "1".
  void FillTestDataIfAsked();
  // Takes the snapshot the first sample is measured against.
  void Prime();
  // One sample: a new snapshot, its point, the point added to the history.
  void SampleOnce();
  // Writes the history atomically; a failure is logged once and retried by
  // the next save.
  void Save();

  // Starts the sampling task: a sample every interval, a save after every
  // saveEvery samples. Stop (or the destructor) ends it.
  void Run();
  void Stop();

  RangeResult Range(std::string_view range);
  History Copy() const;
  std::string HistoryPath() const;

 private:
  void loop();

  const SamplerOptions options_;
  Clock& clock_;

  mutable std::mutex mu_;  // the stats lock, around history_
  History history_;

  Counters previous_;  // touched by the sampling task only
  bool saveFailing_ = false;

  std::mutex runMu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread task_;
};

// Demonstration history as of the unix time now: 30 days of quarter hours
// and the last day in minutes, the same for every call.
History fake(const Sources& src, int64_t now);

}  // namespace stats
