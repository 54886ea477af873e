/*
 * Builds one tar stream in a buffer of fixed size. Members that fit a plain ustar header are laid
 * out in that buffer directly; the rest go through libarchive, whose output comes back through a
 * callback into the same buffer, so both kinds follow each other in call order. Each full block
 * passes the check first and then the compressor. The calls must come as open, any number of
 * members, close, and an error part-way is final, since the stream then already holds a piece of a
 * member.
 */
#include "hosting/hostagent/backup/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "agent/runner.h"
#include "base/times.h"
#include "hosting/hostagent/backup/parallel_gzip.h"
#include "hosting/hostagent/backup/ustar_header.h"
#include "hosting/hostagent/db/import_stream.h"
#include "hosting/hostagent/files/fm_walk.h"

namespace hostagent {

namespace {

// The stream is handed on in blocks of this size, whole multiples of the
// slices in which the compressor looks for runs of zeros, and padded at its
// end to whole records of 10 KiB, as tar readers expect.
constexpr size_t kOutBlock = 64 * 10240;
constexpr int64_t kRecord = 10240;

// Whether the file at fd holds a byte at offset size.
bool grewPast(int fd, int64_t size) {
  char more;
  ssize_t extra;
  do {
    extra = ::pread(fd, &more, 1, size);
  } while (extra < 0 && errno == EINTR);
  // End of file gives 0 and a failed read -1; both count as not grown.
  return extra > 0;
}

// readlinkat cuts a long target without an error, so a result that fills the buffer exactly may be
// incomplete: 4096 bytes read into 4096 lead to another try with 8192. A link that cannot be read
// gives an empty string.
std::string readLink(int dir, const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  i.mode = st.st_mode;
  // A folder has a length of its own in stat, often 4096, but no data follows its header; any size
  // other than 0 would make readers take the next header for content.
  i.size = S_ISREG(st.st_mode) ? st.st_size : 0;
  i.mtime = st.st_mtim.tv_sec;
  i.uid = st.st_uid;
  i.gid = st.st_gid;
  return i;
}

// For a member with no file behind it: the owner stays at the defaults of FileInfo, and names =
// false keeps addFile from looking up account names for it.
FileInfo fakeInfo(int64_t size) {
  FileInfo i;
  i.mode = S_IFREG | 0600;
  i.size = size;
  i.mtime = base::Time::Now().Unix();
  i.names = false;
  return i;
}

// archive_write_new may return null; open() reports that, so it has to be called before any member
// is added.
tarWriter::tarWriter(ParallelGzip& gz, agent::Writer* log)
    : a_(archive_write_new()), gz_(gz), log_(log), out_(kOutBlock) {}

tarWriter::~tarWriter() {
  if (a_) archive_write_free(a_);
}

base::Error tarWriter::fail() {
  const char* why = a_ ? archive_error_string(a_) : nullptr;
  return base::Error(why ? why : "Schreibfehler im Archiv");
}

base::Error tarWriter::open() {
  if (!a_) return base::Error("kein Speicher für das Archiv");
  // Restricted pax adds an extended header only to members that a ustar header cannot describe.
  if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK) return fail();
  // Unblocked: the library hands each piece over at once, into the
  // stream's buffer between the members written here.
  if (archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK) return fail();
  // The library keeps this pointer for its callback, so the object must stay at its address until
  // the archive is closed or freed.
  if (archive_write_open2(a_, this, nullptr, fromLibrary, nullptr, nullptr) != ARCHIVE_OK) return fail();
  return {};
}

// Turns the result of put() into what the library expects: put() takes all bytes or fails, so
// there is no partial count. The text set here is the one fail() picks up once the library call
// returns its error.
ssize_t tarWriter::fromLibrary(struct archive* a, void* self, const void* data, size_t size) {
  if (base::Error e = static_cast<tarWriter*>(self)->put(static_cast<const char*>(data), size)) {
    archive_set_error(a, EIO, "%s", e.text().c_str());
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// The check comes before the compressor, so a refused block is never compressed. The buffer counts
// as handed on even after an error and cannot be sent again. handed_ counts uncompressed bytes,
// which close() needs for the padding.
base::Error tarWriter::flush() {
  if (used_ == 0) return {};
  base::Error e = check_.feed(out_.data(), used_);
  if (!e) e = gz_.write(std::string_view(out_.data(), used_));
  handed_ += static_cast<int64_t>(used_);
  used_ = 0;
  return e;
}

// A full buffer is flushed only when further bytes arrive, so it may stay full after the return.
// With 655000 of 655360 bytes used, a 512-byte header puts 360 bytes in, flushes, and puts the
// other 152 at the start.
base::Error tarWriter::put(const char* data, size_t size) {
  while (size > 0) {
    if (used_ == out_.size()) {
      if (base::Error e = flush()) return e;
    }
    const size_t take = std::min(size, out_.size() - used_);
    std::memcpy(out_.data() + used_, data, take);
    used_ += take;
    data += take;
    size -= take;
  }
  return {};
}

base::Error tarWriter::putZeros(size_t size) {
  while (size > 0) {
    if (used_ == out_.size()) {
      if (base::Error e = flush()) return e;
    }
    const size_t take = std::min(size, out_.size() - used_);
    std::memset(out_.data() + used_, 0, take);
    used_ += take;
    size -= take;
  }
  return {};
}

// An unknown uid or a failed lookup gives an empty name, and that is remembered too, so the
// account database is asked once per uid and not once per file.
const std::string& tarWriter::userName(uid_t uid) {
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  std::string name;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) name = found->pw_name;
  return users_.emplace(uid, name).first->second;
}

// Works like userName, with a map of its own because a uid and a gid of the same number may have
// different names.
const std::string& tarWriter::groupName(gid_t gid) {
  auto it = groups_.find(gid);
  if (it != groups_.end()) return it->second;
  struct group gr, *found = nullptr;
  std::vector<char> buf(16384);
  std::string name;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) name = found->gr_name;
  return groups_.emplace(gid, name).first->second;
}

// The header has already promised the regions' full lengths, so exactly that much is written
// whatever happens to the file meanwhile. Regions must be in rising order without overlap: for
// 4096 bytes at 0 and 4096 at 12288, the gap before the second is 12288 - 4096 = 8192.
base::Error tarWriter::copyRegions(const std::string& name, int fd, const std::vector<DataRegion>& regions,
                                   int64_t size) {
  // One buffer for every file of the archive: a site holds tens of
  // thousands of small files, and a fresh one each time costs more than
  // reading them.
  if (buf_.empty()) buf_.resize(256 << 10);
  std::vector<char>& buf = buf_;
  int64_t at = 0;    // where the writer is in the file
  int64_t end = -1;  // where reading met the file's end early: it shrank
  struct stat now;
  for (const DataRegion& r : regions) {
    if (base::Error e = writeHole(a_, r.offset - at)) return e;
    for (int64_t done = 0; done < r.length;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(r.length - done, static_cast<int64_t>(buf.size())));
      // Once the end was met nothing more is read: a file that grows again meanwhile would
      // otherwise put new data behind zeros.
      ssize_t n = end >= 0 ? 0 : ::pread(fd, buf.data(), want, r.offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // shrunk (or unreadable from here on): the rest as zeros
        if (end < 0) {
          // The file's length now, not where reading stopped: it may have
          // been cut far below that.
          end = r.offset + done;
          if (::fstat(fd, &now) == 0 && now.st_size < end) end = now.st_size;
        }
        std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want), '\0');
        n = static_cast<ssize_t>(want);
      }
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) != n) return fail();
      done += n;
    }
    at = r.offset + r.length;
  }
  // All that follows only serves the messages, so without a log the extra system calls are saved.
  if (!log_) return {};
  // A file that ends in a hole may have shrunk where no read reaches.
  if (end < 0 && at < size && ::fstat(fd, &now) == 0 && now.st_size < size) end = now.st_size;
  if (end >= 0) {
    noteShrunk(name, end, size);
    return {};
  }
  if (grewPast(fd, size)) noteGrown(name, size);
  return {};
}

// Reads straight into the stream's buffer, without a copy in between. The header with size is
// already written, so exactly size bytes must follow it, filled up with zeros if the file ends
// early.
base::Error tarWriter::copyPlain(const std::string& name, int fd, int64_t size) {
  int64_t done = 0;
  int64_t end = -1;  // where reading met the file's end early: it shrank
  bool grown = false, known = false;  // known: whether it grew past size
  while (done < size) {
    if (used_ == out_.size()) {
      if (base::Error e = flush()) return e;
    }
    const size_t room = out_.size() - used_;
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(room)));
    // One byte more where the buffer has room for it: a file that grew
    // shows in the same read.
    const size_t probe = done + static_cast<int64_t>(want) == size && room > want ? 1 : 0;
    char* at = out_.data() + used_;
    ssize_t n = end >= 0 ? 0 : ::pread(fd, at, want + probe, done);
    if (n < 0 && errno == EINTR) continue;
    // The probe byte lies behind want and is not counted in used_, so the next write covers it.
    // For size 1000, 1001 bytes read mean it grew and 1000 that it did not; 600 settle nothing,
    // and the next round asks for the other 400.
    if (n > static_cast<ssize_t>(want)) {
      grown = known = true;
      n = static_cast<ssize_t>(want);
    } else if (probe && n == static_cast<ssize_t>(want)) {
      known = true;
    }
    if (n <= 0) {  // shrunk (or unreadable from here on): the rest as zeros
      if (end < 0) {
        end = done;
        struct stat now;
        if (::fstat(fd, &now) == 0 && now.st_size < end) end = now.st_size;
      }
      std::memset(at, 0, want);
      n = static_cast<ssize_t>(want);
    }
    used_ += static_cast<size_t>(n);
    done += n;
  }
  if (!log_) return {};
  if (end >= 0) {
    noteShrunk(name, end, size);
    return {};
  }
  // Still open when the last piece filled the buffer to its end and left no room for the probe
  // byte.
  if (!known) grown = grewPast(fd, size);
  if (grown) noteGrown(name, size);
  return {};
}

// Neither this nor noteGrown tests log_; the copy functions return before calling them when it is
// null.
void tarWriter::noteShrunk(const std::string& name, int64_t now, int64_t size) {
  log_->write(fmt::format("Hinweis: {} ist während der Sicherung auf {} Bytes geschrumpft; "
                          "auf {} Bytes mit Nullbytes aufgefüllt.\n", name, now, size));
}

void tarWriter::noteGrown(const std::string& name, int64_t size) {
  log_->write(fmt::format("Hinweis: {} ist während der Sicherung gewachsen; die ersten {} Bytes sind gesichert.\n",
                          name, size));
}

base::Error tarWriter::addFile(const std::string& name, const FileInfo& info, int contentFd) {
  // Announced before the first byte of the member, and here for both ways of writing it:
  // addByLibrary does not repeat it.
  check_.expect(name, info.mode, info.size);
  // A literal in the two choices below would build temporary strings that die at the end of their
  // line.
  static const std::string none;
  UstarFields fields;
  fields.name = name;
  fields.mode = info.mode;
  fields.size = info.size;
  fields.mtime = info.mtime;
  fields.uid = info.uid;
  fields.gid = info.gid;
  fields.uname = info.names ? userName(info.uid) : none;
  fields.gname = info.names ? groupName(info.gid) : none;
  fields.link = S_ISLNK(info.mode) ? std::string_view(info.link) : std::string_view();
  char header[kTarBlock];
  // A plain ustar header has no place for a map of regions, so a file with holes goes to the
  // library even if all its other fields fit.
  if (!info.regions.empty() || !plainUstarHeader(fields, header)) return addByLibrary(name, info, contentFd);
  if (base::Error e = put(header, sizeof header)) return e;
  if (S_ISREG(info.mode) && info.size > 0) {
    if (contentFd < 0) return base::Error("Inhalt fehlt für " + name);
    if (base::Error e = copyPlain(name, contentFd, info.size)) return e;
    // Content is padded to whole 512-byte blocks: 1000 bytes get 24 zeros. The outer modulo turns
    // the 512 that 1024 bytes would give into 0.
    if (base::Error e = putZeros(static_cast<size_t>((kTarBlock - info.size % kTarBlock) % kTarBlock))) return e;
  }
  // Symbolic links are written but not counted, nor are members made from memory.
  if (S_ISREG(info.mode) || S_ISDIR(info.mode)) ++count_;
  return {};
}

base::Error tarWriter::addByLibrary(const std::string& name, const FileInfo& info, int contentFd) {
  struct archive_entry* e = archive_entry_new();
  if (!e) return base::Error("kein Speicher für das Archiv");
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_mode(e, info.mode & (S_IFMT | 07777));
  archive_entry_set_size(e, S_ISREG(info.mode) ? info.size : 0);
  archive_entry_set_mtime(e, info.mtime, 0);
  archive_entry_set_uid(e, info.uid);
  archive_entry_set_gid(e, info.gid);
  if (info.names) {
    if (const std::string& u = userName(info.uid); !u.empty()) archive_entry_set_uname(e, u.c_str());
    if (const std::string& g = groupName(info.gid); !g.empty()) archive_entry_set_gname(e, g.c_str());
  }
  if (S_ISLNK(info.mode)) archive_entry_set_symlink(e, info.link.c_str());
  const bool sparse = S_ISREG(info.mode) && !info.regions.empty();
  if (sparse) setDataRegions(e, info.regions);
  const int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  // A warning still means that the header was written, so the member goes on.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail();
  if (S_ISREG(info.mode) && info.size > 0) {
    if (contentFd < 0) return base::Error("Inhalt fehlt für " + name);
    // Without a map the file is treated as one region from 0 to its end, which leaves no gap to
    // write.
    const std::vector<DataRegion> whole{{0, info.size}};
    if (base::Error e = copyRegions(name, contentFd, sparse ? info.regions : whole, info.size)) return e;
  }
  // Makes the library write the member's padding now. It would otherwise come with the library's
  // next header, behind any member put into the buffer directly in between.
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return fail();
  if (S_ISREG(info.mode) || S_ISDIR(info.mode)) ++count_;
  return {};
}

// For content made in memory: always a regular file, with only the permission bits of info.mode,
// and its size comes from content, not from info.size. Owner names are not looked up.
base::Error tarWriter::addFile(const std::string& name, const FileInfo& info, std::string_view content) {
  check_.expect(name, S_IFREG, static_cast<int64_t>(content.size()));
  UstarFields fields;
  fields.name = name;
  fields.mode = S_IFREG | (info.mode & 07777);
  fields.size = static_cast<int64_t>(content.size());
  fields.mtime = info.mtime;
  fields.uid = info.uid;
  fields.gid = info.gid;
  char header[kTarBlock];
  if (plainUstarHeader(fields, header)) {
    if (base::Error e = put(header, sizeof header)) return e;
    if (base::Error e = put(content.data(), content.size())) return e;
    return putZeros((kTarBlock - content.size() % kTarBlock) % kTarBlock);
  }
  struct archive_entry* e = archive_entry_new();
  if (!e) return base::Error("kein Speicher für das Archiv");
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_mode(e, S_IFREG | (info.mode & 07777));
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_entry_set_mtime(e, info.mtime, 0);
  archive_entry_set_uid(e, info.uid);
  archive_entry_set_gid(e, info.gid);
  const int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail();
  if (!content.empty() && archive_write_data(a_, content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
    return fail();
  }
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return fail();
  return {};
}

base::Error tarWriter::addTree(int dirFd, const std::string& entry, const std::string& prefix) {
  // The walk gets a duplicate, so the caller's descriptor remains its own.
  fm::Entry start{fm::Fd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)), entry};
  if (!start.dir.valid()) return base::Error(std::string("dup: ") + std::strerror(errno));
  std::string skipped;  // the last folder whose too deep content was left out
  auto visit = [&](const fm::WalkItem& item, fm::WalkStep& step) -> base::Error {
    if (item.depth > fm::kMaxDepth) {
      // The rest of the site is still backed up; the job log, the manifest
      // and the job's last line say what is not.
      step.enter = false;
      std::string folder = fm::holderOf(entry, item);
      // Further items from the same folder arrive here as well; only the first one reports it.
      if (folder != skipped) {
        if (log_) log_->write(fmt::format("Hinweis: {} – nicht gesichert.\n", fm::tooDeepText(folder)));
        leftOut_.add(folder, fmt::format("Inhalt tiefer als {} Ebenen", fm::kMaxDepth));
        skipped = std::move(folder);
      }
      return {};
    }
    if (!item.st) return {};
    // The start itself has an empty rel and takes the bare prefix: with prefix "web", the file
    // a/b.txt becomes "web/a/b.txt".
    const std::string member = item.rel.empty() ? prefix : prefix + "/" + item.rel;
    const mode_t type = item.st->st_mode & S_IFMT;
    if (type == S_IFDIR) return addFile(member + "/", infoOf(*item.st), -1);
    if (type == S_IFLNK) {
      FileInfo info = infoOf(*item.st);
      info.link = readLink(item.dir, item.name);
      return addFile(member, info, -1);
    }
    // Sockets, devices and FIFOs are left out without a message.
    if (type != S_IFREG) return {};
    // Opened by name in its folder, never through a link; a FIFO swapped in
    // does not block the open and is left out by the check that follows.
    fm::Fd fd(::openat(item.dir, item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return {};
    struct stat now;
    // O_NONBLOCK stays: it changes nothing for a regular file.
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) return {};
    // Taken from the open file, not from the walk's earlier stat, so that size and mode belong to
    // the very file whose content is read.
    FileInfo info = infoOf(now);
    // Fewer blocks than its length: the file may have holes.
    if (now.st_blocks * 512 < now.st_size) {
      FileRegions found = dataRegions(fd.get(), now.st_size);
      // The limit depends on how much data the file holds. A file beyond it is left out whole but
      // reported, and the walk goes on.
      if (found.joined > mostJoined(found.data)) {
        if (log_) {
          log_->write(fmt::format("Hinweis: {} – nicht gesichert: mehr als {} Datenbereiche ({} Bytes Daten über {} Bytes "
                                  "verstreut).\n", member, kMaxRegions, found.data, now.st_size));
        }
        // Listed by its path under entry, while the log line above uses the member's name under
        // prefix.
        leftOut_.add(item.rel.empty() ? entry : entry + "/" + item.rel,
                     fmt::format("{} Daten über {} verstreut, in mehr als {} Bereichen", fmtSize(found.data),
                                 fmtSize(now.st_size), kMaxRegions));
        return {};
      }
      info.regions = std::move(found.regions);
    }
    return addFile(member, info, fd.get());
  };
  auto unreachable = [](const fm::WalkItem&, int) -> base::Error { return {}; };
  return fm::walk(start, -1, visit, unreachable);
}

// The order matters: the library first adds the end mark to the buffer, then the length is known
// and padded, then the last block goes out, and only then can the check judge the whole stream.
// The compressor is not closed here.
base::Error tarWriter::close() {
  if (archive_write_close(a_) != ARCHIVE_OK) return fail();
  const int64_t length = handed_ + static_cast<int64_t>(used_);
  // A length of 12800 leaves 2560 over a whole record and gets 7680 zeros; 20480 gets none.
  if (base::Error e = putZeros(static_cast<size_t>((kRecord - length % kRecord) % kRecord))) return e;
  if (base::Error e = flush()) return e;
  return check_.finish();
}

}  // namespace hostagent
