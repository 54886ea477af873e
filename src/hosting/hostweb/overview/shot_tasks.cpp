/*
 * Pairs begin and end around one picture task, with running and failedWithin reading the result
 * under the same mutex.
 */
#include "hosting/hostweb/overview/shot_tasks.h"

namespace hostweb {

bool ShotTasks::begin(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  return running_.insert(name).second;
}

void ShotTasks::end(const std::string& name, bool failed, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  running_.erase(name);
  // A success clears the earlier failure, so only the latest attempt counts.
  if (failed) failed_[name] = now;
  else failed_.erase(name);
}

bool ShotTasks::running(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  return running_.count(name) > 0;
}

bool ShotTasks::failedWithin(const std::string& name, Clock::duration window, Clock::time_point now) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = failed_.find(name);
  // The bound is strict: a failure exactly as old as the window no longer counts.
  return it != failed_.end() && now - it->second < window;
}

ShotTasks& shotsRunning() {
  static ShotTasks tasks;
  return tasks;
}

}  // namespace hostweb
