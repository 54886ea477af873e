/*
 * Opens paths below a site's root descriptor and moves bytes between descriptors. Operations get
 * either a descriptor for the path itself or, through entry, the parent folder plus a last name
 * for the *at calls. Failures travel as errno up to the point where sysError words them, so
 * nothing may disturb errno in between.
 */
#include "hosting/hostagent/files/fm_site.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace hostagent::fm {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// EXDEV is what the confined lookup returns when a path or link would leave the root.
base::Error sysError(const std::string& op, const std::string& path, int err) {
  if (err == EXDEV) return base::Error(op + " " + path + ": Link führt aus der Website hinaus");
  return base::ErrnoError(op, path, err);
}

base::Result<Site> Site::open(const std::string& root) {
  Site s;
  s.root_ = root;
  // The path up to the site folder is root's; the site user cannot change it.
  s.fd_ = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!s.fd_.valid()) return base::ErrnoError("open", root, errno);
  return s;
}

int Site::openIn(const std::string& rel, int flags, mode_t mode) const {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when no file is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT, so the root is opened as ".".
  const std::string path = rel.empty() ? "." : rel;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);  // a rename raced the lookup: look again
  return static_cast<int>(fd);
}

base::Result<Fd> Site::openFollow(const std::string& rel, int flags, const std::string& op) const {
  const int fd = openIn(rel, flags);
  if (fd < 0) return sysError(op, abs(rel), errno);
  return Fd(fd);
}

// Splits at the last slash: "a/b/c.txt" gives the folder a/b and the name "c.txt", while "c.txt"
// gives the root folder. The last piece need not exist, which lets callers create it.
base::Result<Entry> Site::entry(const std::string& rel, const std::string& op) const {
  if (rel.empty()) {
    auto self = openFollow("", O_PATH | O_DIRECTORY, op);
    if (self.err) return self.err;
    return Entry{std::move(self.value), "."};
  }
  const size_t slash = rel.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
  const int dir = openIn(folder, O_PATH | O_DIRECTORY);
  // The error names the entry, as the operation on it would have.
  if (dir < 0) {
    const int err = errno;
    base::Error e = sysError(op, abs(rel), err);
    errno = err;  // for callers that word the error themselves
    return e;
  }
  return Entry{Fd(dir), slash == std::string::npos ? rel : rel.substr(slash + 1)};
}

int chmodFd(int fd, mode_t mode) {
  // fchmod refuses O_PATH descriptors; the descriptor's own name in /proc
  // reaches the same file without a lookup anybody could redirect.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(self.c_str(), mode);
}

// A write may take only part of the data: of 100 bytes it may accept 60, and the loop goes on with
// the other 40. An interrupted call is repeated.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Stops at the end of input or at limit, whichever comes first. With full reads, a limit of 300000
// is met by 131072, 131072 and 37856 bytes. A result equal to limit does not say whether more
// input follows. After a failure, out may already hold part of the data.
int64_t copyBytes(int in, int out, uint64_t limit, bool* readErr) {
  char buf[128 * 1024];
  uint64_t total = 0;
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - total));
    const ssize_t n = ::read(in, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (readErr) *readErr = true;
      return -1;
    }
    if (n == 0) break;
    if (!writeAll(out, buf, static_cast<size_t>(n))) {
      if (readErr) *readErr = false;
      return -1;
    }
    total += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(total);
}

}  // namespace hostagent::fm
