// Failed logins per client address: the first four are free, the fifth
// locks the address for 2 minutes, every further one for 2 minutes longer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/times.h"

namespace web {

class loginLimiter {
 public:
  // The time left until the address is unlocked; zero when it is not locked.
  std::chrono::nanoseconds blocked(const std::string& addr);
  void failure(const std::string& addr);
  void reset(const std::string& addr);

  // Logins of one address run one at a time (blocked, password check,
  // failure or reset), so parallel attempts cannot slip past the count.
  std::shared_ptr<std::mutex> addressLock(const std::string& addr);

  // For tests: the clock the limiter reads.
  void setClockForTesting(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  struct attempts {
    int64_t n = 0;
    base::Time until;
    base::Time last;
  };
  void pruneLocked(const base::Time& now);

  std::mutex mu;
  std::map<std::string, attempts> m;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
  std::function<base::Time()> now_ = [] { return base::Time::Now(); };
};

}  // namespace web
