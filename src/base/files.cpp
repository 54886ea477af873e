/*
 * Wraps POSIX file calls so that failures come back as Error values carrying the operation, the
 * path and errno's text. The kind of failure survives only in that text: ErrnoError writes the
 * ending that IsNotExist looks for. MkdirAll and WriteFileAtomic rely on Dir to find the folder
 * above a path.
 */
#include "base/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace base {
namespace {

// Has to match strerror(ENOENT) with its first letter lowered, as ErrnoError writes it.
constexpr const char* kNotExistMarker = "no such file or directory";

}  // namespace

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(op + " " + path + ": " + msg);
}

bool IsNotExist(const Error& e) {
  return e && e.text().size() >= std::strlen(kNotExistMarker) &&
         e.text().compare(e.text().size() - std::strlen(kNotExistMarker), std::string::npos, kNotExistMarker) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates missing parents first: for "/a/b/c" it goes up to "/a", then makes each folder on the
// way back. stat follows links, so a link to a folder counts as one.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": not a directory");
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, const std::string& tmpPath, std::string_view content, mode_t mode) {
  // O_TRUNC drops the remains of an interrupted write; O_NOFOLLOW refuses a link at tmpPath.
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ErrnoError("open", tmpPath, errno);
  // open applies the umask and ignores mode for an existing file; fchmod sets the exact bits.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("chmod", tmpPath, err);
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("write", tmpPath, err);
    }
    // write may take only part of the data, so the rest is offered again.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("fsync", tmpPath, err);
  }
  if (::close(fd) != 0) return ErrnoError("close", tmpPath, errno);
  // Comes after fsync and close have succeeded, so every earlier failure leaves path as it was,
  // though tmpPath may remain.
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return ErrnoError("rename", tmpPath, errno);
  // The rename is an entry in the folder, which needs its own fsync; failure here is not reported.
  int dfd = ::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// FTW_DEPTH visits contents before their folder, which remove can delete only when empty.
void RemoveAll(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        (void)::remove(p);  // what cannot go stays; the walk goes on
        return 0;
      },
      64, FTW_DEPTH | FTW_PHYS);
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash stays in, so "/etc" gives "/" and not an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

// "a/b//" gives "b", "///" gives "/" and an empty path gives ".".
std::string Base(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace base
