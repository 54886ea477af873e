// Changes of one site run one at a time on the web side: creation, deletion
// and every change that asks the agent and then writes the store. A
// certificate job re-applies the description it was started with, so its
// lock is held until the job's end has been recorded: whatever was saved
// meanwhile would be undone on the server while the store kept it. Keyed by
// the site's Linux user, so two names that map to the same user are
// serialised too.
//
// Routes of other areas that change what the site description holds
// (certificate name, wildcard state) must take the same lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hostweb {

// A lock that another thread than the taker may release: a certificate
// route takes it, the watcher of its job lets it go.
class SiteMutex {
 public:
  void lock();
  void unlock();
  // Waits for the lock unless it is held for a running certificate job, or
  // comes to be while waiting: false then, without the lock.
  bool lockUnlessJob();
  // The holder keeps it for a running job; waiters give up.
  void markJob();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool job_ = false;
};

std::shared_ptr<SiteMutex> siteLock(const std::string& domain);

// Holds a taken site lock until it is released or destroyed; movable, so a
// certificate job's watcher can take it over.
class SiteHold {
 public:
  SiteHold() = default;
  explicit SiteHold(std::shared_ptr<SiteMutex> mu) : mu_(std::move(mu)) {}
  SiteHold(SiteHold&& other) noexcept : mu_(std::move(other.mu_)) {}
  SiteHold& operator=(SiteHold&& other) noexcept;
  SiteHold(const SiteHold&) = delete;
  SiteHold& operator=(const SiteHold&) = delete;
  ~SiteHold() { release(); }

  bool held() const { return mu_ != nullptr; }
  void release();
  // From now on the lock is kept for a running certificate job.
  void forJob();

 private:
  std::shared_ptr<SiteMutex> mu_;
};

// The change lock of the site, after the changes before it; nothing when a
// certificate job of the site is running (or starts while waiting).
std::optional<SiteHold> holdSite(const std::string& domain);

// The refusal while a certificate job of the site runs.
std::string certificateJobRunning(const std::string& domain);

}  // namespace hostweb
