/*
 * Keeps the failure counts in one map and a mutex per address in another, both guarded by mu; a
 * login takes its address mutex first, then asks blocked, then reports failure or reset.
 */
#include "web/limiter.h"

namespace web {
namespace {

// Beyond this many addresses, entries that have not failed for a day and are
// not locked are dropped, so the table cannot grow without bound.
constexpr size_t kMaxEntries = 50000;

}  // namespace

std::chrono::nanoseconds loginLimiter::blocked(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = m.find(addr);
  const base::Time now = now_();
  if (it == m.end() || !now.Before(it->second.until)) return std::chrono::nanoseconds(0);
  return it->second.until.Sub(now);
}

void loginLimiter::failure(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu);
  const base::Time now = now_();
  if (m.size() >= kMaxEntries) pruneLocked(now);
  attempts& a = m[addr];
  a.n++;
  a.last = now;
  // The lock runs from this failure, not from the end of an earlier lock: the 7th failure gives 2
  // * (7 - 4) = 6 minutes from now.
  if (a.n >= 5) a.until = now.Add(std::chrono::minutes(2) * (a.n - 4));
}

void loginLimiter::reset(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu);
  m.erase(addr);
}

void loginLimiter::pruneLocked(const base::Time& now) {
  const base::Time dayAgo = now.Add(-std::chrono::hours(24));
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.last.Before(dayAgo) && !now.Before(it->second.until)) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<std::mutex> loginLimiter::addressLock(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = locks_[addr];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    // The map holds a weak pointer, so callers keep the mutex alive; this one survives the sweep
    // below because the local pointer still holds it.
    slot = mutex;
  }
  if (locks_.size() > 1024) {
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
  }
  return mutex;
}

}  // namespace web
