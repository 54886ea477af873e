/*
 * Serialises the changes of one site with a lock that one thread may take and another release,
 * which std::mutex does not allow. SiteMutex keeps its state in two flags under a briefly held
 * inner mutex; siteLock finds the object for a Linux user, and holdSite wraps the taken lock in a
 * SiteHold. Once forJob has marked it, callers of holdSite get nothing instead of waiting.
 */
#include "hosting/hostweb/sites/site_locks.h"

#include <map>

#include "hosting/hostagent/sites/domain_spec.h"

namespace hostweb {

void SiteMutex::lock() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !held_; });
  held_ = true;
}

void SiteMutex::unlock() {
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    job_ = false;
  }
  cv_.notify_all();
}

bool SiteMutex::lockUnlessJob() {
  std::unique_lock<std::mutex> l(mu_);
  // The wait ends when the lock is free or kept for a job; held_ then tells which.
  cv_.wait(l, [&] { return !held_ || job_; });
  if (held_) return false;
  held_ = true;
  return true;
}

void SiteMutex::markJob() {
  {
    std::lock_guard<std::mutex> l(mu_);
    job_ = true;
  }
  // Wakes those already waiting in lockUnlessJob, who would otherwise sleep until the job ends.
  cv_.notify_all();
}

std::shared_ptr<SiteMutex> siteLock(const std::string& domain) {
  static std::mutex tableMu;
  static std::map<std::string, std::weak_ptr<SiteMutex>> table;
  const std::string key = hostagent::SysUser(domain);
  std::lock_guard<std::mutex> lock(tableMu);
  auto& slot = table[key];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<SiteMutex>();
    slot = mu;
  }
  if (table.size() > 4096) {
    for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
  }
  return mu;
}

SiteHold& SiteHold::operator=(SiteHold&& other) noexcept {
  if (this != &other) {
    // The lock held so far must be let go first; overwriting mu_ alone would leave it taken.
    release();
    mu_ = std::move(other.mu_);
  }
  return *this;
}

void SiteHold::release() {
  if (!mu_) return;
  mu_->unlock();
  mu_.reset();
}

void SiteHold::forJob() {
  if (mu_) mu_->markJob();
}

std::optional<SiteHold> holdSite(const std::string& domain) {
  auto mu = siteLock(domain);
  if (!mu->lockUnlessJob()) return std::nullopt;
  return SiteHold(std::move(mu));
}

std::string certificateJobRunning(const std::string& domain) {
  return "Für " + domain +
         " wird gerade ein SSL-Zertifikat ausgestellt – bitte warten, bis der Auftrag beendet ist, und dann erneut "
         "versuchen";
}

}  // namespace hostweb
