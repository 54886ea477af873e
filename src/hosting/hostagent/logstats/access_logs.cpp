/*
 * Lists a site's access logs and opens one of them as a stream of text. The listing keeps the
 * folder's descriptor and openLog resolves names against it, so a folder replaced in between does
 * not redirect the read. Every open checks the file anew, since it may have been swapped after the
 * listing. The reader returned owns the file's descriptor and closes it.
 */
#include "hosting/hostagent/logstats/access_logs.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

constexpr std::string_view kAccessLog = "access.log";

class plainReader : public logReader {
 public:
  plainReader(int fd, int64_t at) : fd_(fd), at_(at) {}
  ~plainReader() override { ::close(fd_); }
  // The position lives in at_, not in the descriptor, so a start in mid-file needs no seek. A
  // start past the end reads 0 bytes.
  base::Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(at_));
      if (got >= 0) {
        at_ += got;
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return base::ErrnoError("read", "log", errno);
    }
  }

 private:
  int fd_;
  int64_t at_;
};

class gzipReader : public logReader {
 public:
  gzipReader(int fd, archive* a) : fd_(fd), a_(a) {}
  ~gzipReader() override {
    // The archive goes first, as it reads through fd_; libarchive leaves closing that descriptor
    // to its caller.
    archive_read_free(a_);
    ::close(fd_);
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    const la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return base::Error(std::string("gzip: ") + (archive_error_string(a_) ? archive_error_string(a_) : "Lesefehler"));
    return static_cast<size_t>(got);
  }

 private:
  int fd_;
  archive* a_;
};

// Takes over fd: a failure closes it here, otherwise the reader does.
base::Result<std::unique_ptr<logReader>> gzipOf(int fd, const std::string& name) {
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  archive_entry* entry = nullptr;
  // Without a gzip header libarchive would read the bytes as they are.
  if (archive_read_open_fd(a, fd, 256 << 10) != ARCHIVE_OK || archive_read_next_header(a, &entry) != ARCHIVE_OK ||
      archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    archive_read_free(a);
    ::close(fd);
    return base::Error("keine gzip-Datei: " + name);
  }
  return std::unique_ptr<logReader>(new gzipReader(fd, a));
}

}  // namespace

std::string siteLogsFolder(const std::string& domain) {
  return base::CleanPath(paths::Join(paths::WWW(), domain)) + "/logs";
}

siteLogs accessLogs(const std::string& domain) {
  siteLogs logs;
  logs.folder = siteLogsFolder(domain);
  auto dir = nf::OpenTrusted(logs.folder);
  if (dir.err) return logs;
  logs.dir = std::move(dir.value);
  // closedir also closes the descriptor given to fdopendir, so the listing runs on a second one
  // and logs.dir stays open.
  const int copy = ::openat(logs.dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return logs;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return logs;
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, kAccessLog.size()) != kAccessLog) continue;
    struct stat st;
    if (::fstatat(logs.dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    logs.files.push_back(logFile{std::string(name), static_cast<int64_t>(st.st_size),
                                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  ::closedir(d);
  // Names compare byte by byte: "access.log.10" comes before "access.log.2".
  std::sort(logs.files.begin(), logs.files.end(), [](const logFile& a, const logFile& b) { return a.name < b.name; });
  return logs;
}

base::Result<std::unique_ptr<logReader>> openLog(const nf::Dir& dir, const std::string& name, int64_t from) {
  // O_NOFOLLOW guards only the last part of a path, so a name with a slash could lead through a
  // link.
  if (name.empty() || name.find('/') != std::string::npos) return base::Error("ungültiger Name: " + name);
  // Non-blocking: a pipe put in the file's place must not hang the agent.
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", name, errno);
  struct stat st;
  // The open descriptor is checked, not the name, so the file tested is the one read. This also
  // turns away "..", which has no slash.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("keine reguläre Datei: " + name);
  }
  // from has no effect on a compressed log, which is read from its start.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) return gzipOf(fd, name);
  return std::unique_ptr<logReader>(new plainReader(fd, from));
}

base::Result<std::unique_ptr<logReader>> openLog(const std::string& path) {
  auto dir = nf::OpenTrusted(base::Dir(path));
  if (dir.err) return dir.err;
  return openLog(dir.value, base::Base(path));
}

}  // namespace hostagent
