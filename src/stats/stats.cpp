/*
 * Keeps one shared Sampler for the process, and answers range queries from it or, when there is
 * none, from a temporary one without history.
 */
#include "stats/stats.h"

#include <exception>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "paths/paths.h"
#include "stats/sampler.h"

namespace stats {
namespace {

std::mutex processMu;
std::shared_ptr<Sampler> processSampler;  // the web process's one sampler, from Start on

std::shared_ptr<Sampler> current() {
  std::lock_guard<std::mutex> lock(processMu);
  return processSampler;
}

}  // namespace

void Start() {
  std::lock_guard<std::mutex> lock(processMu);
  if (processSampler) return;
  try {
    SamplerOptions options;
    options.dataDir = paths::Data();
    auto sampler = std::make_shared<Sampler>(std::move(options));
    sampler->Load();
    sampler->FillTestDataIfAsked();
    sampler->Prime();
    sampler->Run();
    // Published only after each step has succeeded: an exception leaves the pointer empty, and a
    // later Start tries again.
    processSampler = std::move(sampler);
  } catch (const std::exception& e) {
    base::Logf("Statistik: Aufzeichnung nicht gestartet: {}", e.what());
  }
}

void Stop() {
  std::shared_ptr<Sampler> sampler;
  {
    std::lock_guard<std::mutex> lock(processMu);
    // Moved out under the lock and stopped after it, so that Range does not wait for the join; a
    // Range already running keeps the sampler alive through its own pointer.
    sampler = std::move(processSampler);
  }
  if (sampler) sampler->Stop();
}

RangeResult Range(std::string_view range) {
  if (auto sampler = current()) return sampler->Range(range);
  // Before Start there is no history, only the machine's own totals.
  Sampler empty(SamplerOptions{});
  return empty.Range(range);
}

}  // namespace stats
