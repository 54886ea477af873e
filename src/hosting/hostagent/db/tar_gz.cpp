/*
 * Unpacks a gzip-compressed tar with libarchive, entry by entry in stream order. extractTarGz
 * strips the first path component, checks that the result stays below the target and hands regular
 * files to writeArchiveFile, which copies the data of the entry whose header was read last. The
 * first error ends the run, and what was written before it stays on disk.
 */
#include "hosting/hostagent/db/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/text.h"

namespace hostagent {
namespace {

constexpr int64_t kEntryLimit = 200 << 20;

struct ReadArchive {
  struct archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
  std::string error() const {
    const char* why = archive_error_string(a);
    return why ? why : "Lesefehler im Archiv";
  }
};

}  // namespace

base::Error writeArchiveFile(struct archive* a, const std::string& path, mode_t mode, int64_t limit) {
  if (base::Error e = base::MkdirAll(base::Dir(path), 0755)) return e;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  base::Error err;
  int64_t total = 0;
  char buf[65536];
  while (total < limit) {
    // Asks for no more than the limit still allows: with 100 bytes left, the read is for 100, not
    // 65536.
    const la_ssize_t n = archive_read_data(a, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - total)));
    if (n < 0) {
      const char* why = archive_error_string(a);
      err = base::Error(why ? why : "Lesefehler im Archiv");
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so the rest is offered again.
    for (la_ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = base::ErrnoError("write", path, errno);
        break;
      }
      done += w;
    }
    if (err) break;
    total += n;
  }
  // Reached on the error paths too; a failed close counts only when nothing failed earlier, so the
  // first cause is reported.
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close", path, errno);
  return err;
}

base::Error extractTarGz(const std::string& archivePath, const std::string& target) {
  ReadArchive r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_filename(r.a, archivePath.c_str(), 65536) != ARCHIVE_OK) return base::Error(r.error());
  const std::string root = base::CleanPath(target);
  if (base::Error e = base::MkdirAll(root, 0755)) return e;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Error(r.error());
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const size_t slash = name.find('/');
    // "x/index.php" goes on as "index.php", while "x/" and a bare "x" leave nothing to place.
    if (slash == std::string::npos || slash + 1 == name.size()) continue;
    const std::string path = base::CleanPath(root + "/" + name.substr(slash + 1));
    // The slash belongs to the comparison: without it, a target /opt/a would accept /opt/ab/f.
    if (path.rfind(root + "/", 0) != 0) return base::Error("ungültiger Pfad im Archiv");
    // A hard link can carry the type of a regular file, so it has to be dropped before the switch.
    if (archive_entry_hardlink(entry)) continue;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (base::Error e = writeArchiveFile(r.a, path, 0644, kEntryLimit)) return e;
        break;
      case AE_IFDIR:
        if (base::Error e = base::MkdirAll(path, 0755)) return e;
        break;
      default:
        break;  // links and devices are not part of a release
    }
  }
}

}  // namespace hostagent
