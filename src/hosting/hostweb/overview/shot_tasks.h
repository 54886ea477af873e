// Which sites' pictures are being taken right now (at most one task per
// site) and when a site's last attempt failed, so that the overview does
// not ask again and again for a picture that cannot be taken.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace hostweb {

class ShotTasks {
 public:
  using Clock = std::chrono::system_clock;

  // Marks name as running; false when it already was (one atomic step).
  bool begin(const std::string& name);
  // Ends the task of name and remembers whether it failed.
  void end(const std::string& name, bool failed, Clock::time_point now = Clock::now());
  bool running(const std::string& name) const;
  // Whether the last attempt for name failed less than window ago.
  bool failedWithin(const std::string& name, Clock::duration window, Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> running_;
  std::map<std::string, Clock::time_point> failed_;
};

// The web process's one set.
ShotTasks& shotsRunning();

}  // namespace hostweb
