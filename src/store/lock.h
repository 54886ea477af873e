// The advisory lock that keeps `admin passwd` from writing store.json while
// a web process holds its own copy of the document in memory.
#pragma once

#include <string>

#include "base/error.h"

namespace store {

class ProcessLock {
 public:
  ProcessLock() = default;
  ~ProcessLock();
  ProcessLock(ProcessLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ProcessLock& operator=(ProcessLock&& o) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  friend base::Result<ProcessLock> LockStore(const std::string& dataDir, bool wait);
  int fd_ = -1;
  std::string path_;
};

inline constexpr const char* kWebRunning = "der Webdienst läuft – bitte zuerst stoppen (systemctl stop kovra)";

// Takes the lock on store.lock in dataDir. Without wait, a lock held by
// another process fails with kWebRunning.
base::Result<ProcessLock> LockStore(const std::string& dataDir, bool wait);

}  // namespace store
