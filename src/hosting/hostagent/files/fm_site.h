// The helper's view of one site: every path is opened relative to the site
// root's descriptor by the kernel's confined lookup, which follows links
// only while they stay below the root (a link to /etc, to another site or
// an absolute link is refused), and every tree walk holds the descriptors
// of the folders it is in and never follows a link. So nothing the site's
// user plants or swaps mid-operation leads outside the site.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace hostagent::fm {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// "<op> <path>: <reason>" with the system's reason in lower case; a lookup
// that would leave the site says so in German.
base::Error sysError(const std::string& op, const std::string& path, int err);

// An entry named by the folder that holds it.
struct Entry {
  Fd dir;            // the folder (O_PATH)
  std::string name;  // "." for the site root itself
};

class Site {
 public:
  static base::Result<Site> open(const std::string& root);

  const std::string& root() const { return root_; }
  int fd() const { return fd_.get(); }
  std::string abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // Opens rel ("" = the root) with flags, following links that stay inside
  // the site; on failure errno is left set and -1 returned.
  int openIn(const std::string& rel, int flags, mode_t mode = 0) const;
  // The same, as an error in the form "<op> <abs>: <reason>".
  base::Result<Fd> openFollow(const std::string& rel, int flags, const std::string& op) const;
  // The folder holding rel's last piece (links on the way followed inside
  // the site) and that piece, which is never followed.
  base::Result<Entry> entry(const std::string& rel, const std::string& op) const;

 private:
  std::string root_;
  Fd fd_;
};

// Permission bits of what fd names (O_PATH descriptors included).
int chmodFd(int fd, mode_t mode);

// Writes all of data to fd; false with errno on failure.
bool writeAll(int fd, const char* data, size_t n);

// Copies at most limit bytes from in to out; the bytes copied, or -1 with
// errno (readErr tells which side failed).
int64_t copyBytes(int in, int out, uint64_t limit, bool* readErr = nullptr);

}  // namespace hostagent::fm
