/*
 * Streams the output of an SQL dump program through a gzip compressor into a newly created file.
 * dump() opens the directory and the file by descriptor, starts the program and hands each chunk
 * of its output to GzipWriter, whose first error stops the program through a stop token. The
 * program's result, the compressor's close, fsync and the file's own close have to succeed in that
 * order before the path is returned. A failure after the file was created removes it again.
 */
#include "hosting/hostagent/db/dump.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

#include "base/nofollow.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/times.h"
#include "hosting/hostagent/db/sql.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace nofollow = base::nofollow;

// A gzip stream into an open file. Every step reports its failure; close
// must succeed before the stream counts as complete.
class GzipWriter {
 public:
  // A constructor cannot return a failure, so it is left in err_, which makes later calls of
  // write() and close() return false. The descriptor stays the caller's.
  explicit GzipWriter(int fd) : a_(archive_write_new()) {
    if (!a_) {
      err_ = "kein Speicher für den Kompressor";
      return;
    }
    // No blocking: the file ends with the gzip trailer, not with padding.
    if (archive_write_add_filter_gzip(a_) != ARCHIVE_OK || archive_write_set_format_raw(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK || archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
      fail();
      return;
    }
    // libarchive wants an entry header before it takes data, and its raw format accepts only a
    // regular file. Name and mode do not reach the output.
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "dump.sql");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    if (archive_write_header(a_, e) != ARCHIVE_OK) fail();
    archive_entry_free(e);
  }
  ~GzipWriter() {
    if (a_) archive_write_free(a_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  bool write(std::string_view data) {
    if (!err_.empty()) return false;
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(a_, data.data(), data.size());
      // Zero counts as a failure too: with nothing taken, the loop would never end.
      if (n <= 0) {
        fail();
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Flushes the compressor and writes the trailer.
  bool close() {
    if (!err_.empty()) return false;
    if (archive_write_close(a_) != ARCHIVE_OK) fail();
    return err_.empty();
  }

  const std::string& error() const { return err_; }

 private:
  // Keeps the first reason, since later errors tend to be its consequences. An empty err_ means
  // success, hence the fallback text when libarchive has no message.
  void fail() {
    const char* why = a_ ? archive_error_string(a_) : nullptr;
    if (err_.empty()) err_ = why ? why : "Schreibfehler beim Komprimieren";
  }

  struct archive* a_;
  std::string err_;
};

base::Error failed(const std::string& why) { return base::Error("Sicherung fehlgeschlagen: " + why); }

}  // namespace

std::string dbArchiveDir() { return paths::Join(paths::Data(), "db-archive"); }

base::Result<std::string> dump(const std::string& name, std::chrono::milliseconds limit) {
  const std::string file = name + "-" + base::Time::Now().Local().Format("%Y%m%d-%H%M%S") + ".sql.gz";
  const std::string path = paths::Join(dbArchiveDir(), file);
  if (paths::DryRun()) {
    base::Logf("[test] sichere Datenbank {} nach {}", name, path);
    return path;
  }
  // The data directory is shared with the unprivileged web process: a link
  // it planted there is never followed.
  auto data = nofollow::OpenTrusted(paths::Data(), true);
  if (data.err) return data.err;
  // Only root can give the directory to root; otherwise the ownership is left alone.
  const uid_t owner = ::geteuid() == 0 ? 0 : nofollow::kKeepUID;
  if (base::Error e = nofollow::MkdirAt(data.value, "db-archive", 0700, owner, owner)) return e;
  auto dir = nofollow::OpenBelow(data.value, "db-archive");
  if (dir.err) return dir.err;
  // The name has a resolution of one second. With O_EXCL a second dump of the same database within
  // that second fails here and leaves the first one untouched.
  const int fd = ::openat(dir.value.fd(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  const int dirFd = dir.value.fd();
  // Takes -1 when the file is already closed. Unlinking through the directory descriptor reaches
  // the directory the file was created in, whatever the path leads to by now.
  auto discard = [&](int openFd) {
    if (openFd >= 0) ::close(openFd);
    ::unlinkat(dirFd, file.c_str(), 0);
  };

  std::string problem;
  {
    // The block ends the writer's life before fsync and close: freeing an archive that is still
    // open may write to fd.
    GzipWriter gz(fd);
    std::stop_source stop;
    base::ProcessOptions opts;
    opts.mergeStderr = false;
    opts.keepOutput = false;
    opts.timeout = limit;
    opts.stop = stop.get_token();
    opts.onOutput = [&](std::string_view chunk) {
      if (!gz.write(chunk)) stop.request_stop();  // a full disk ends the dump at once
    };
    const base::ProcessResult res = base::RunProcess(
        sqlDumpProgram(), {"--single-transaction", "--routines", "--triggers", "--databases", name}, opts);
    // The compressor's error comes first, because it stops the program itself and the program's
    // failure would hide the cause.
    if (!gz.error().empty()) {
      problem = gz.error();
    } else if (res.failure == "signal: killed" && res.started) {
      problem = fmt::format("nach {} Minuten abgebrochen – die Datenbank bleibt bestehen",
                            std::chrono::duration_cast<std::chrono::minutes>(limit).count());
    } else if (!res.failure.empty()) {
      const std::string why = lastLine(res.errors);
      problem = why.empty() ? res.failure : why;
    } else if (!gz.close()) {
      problem = gz.error();
    }
  }
  if (problem.empty() && ::fsync(fd) != 0) problem = base::ErrnoError("fsync", path, errno).text();
  if (!problem.empty()) {
    discard(fd);
    return failed(problem);
  }
  // close can report a late write error. The descriptor must not be closed a second time, so
  // discard gets -1.
  if (::close(fd) != 0) {
    const base::Error e = base::ErrnoError("close", path, errno);
    discard(-1);
    return failed(e.text());
  }
  return path;
}

}  // namespace hostagent
