/*
 * Takes an exclusive flock on a file in the data directory and ties it to a movable object, so the
 * lock lasts as long as the object that owns the descriptor.
 */
#include "store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "paths/paths.h"

namespace store {

ProcessLock::~ProcessLock() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessLock& ProcessLock::operator=(ProcessLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // The source must forget the descriptor, or its destructor would close it and drop the lock.
    o.fd_ = -1;
  }
  return *this;
}

base::Result<ProcessLock> LockStore(const std::string& dataDir, bool wait) {
  if (base::Error e = base::MkdirAll(dataDir, 0750)) return e;
  ProcessLock lock;
  lock.path_ = paths::Join(dataDir, "store.lock");
  // Read-only is enough for flock, so a lock file root created stays usable
  // for the web service's own user.
  lock.fd_ = ::open(lock.path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock.fd_ < 0) return base::ErrnoError("open", lock.path_, errno);
  int rc;
  do {
    // A signal can interrupt a waiting flock, so EINTR tries again; any other failure leaves the
    // loop.
    rc = ::flock(lock.fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return base::Error(kWebRunning);
    return base::ErrnoError("flock", lock.path_, errno);
  }
  return lock;
}

}  // namespace store
