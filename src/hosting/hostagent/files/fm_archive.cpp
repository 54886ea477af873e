// The helper's archive operations: zip packs chosen entries of a folder
// into a new ZIP file, download streams a file or a folder as ZIP, extract
// unpacks ZIP and tar archives next to themselves without ever leaving
// that folder (entry names are cleaned as rooted paths, links in archives
// and on disk are not followed).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/files/fm_ops.h"
#include "hosting/hostagent/files/fm_walk.h"

namespace hostagent::fm {
namespace {

struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<struct archive, ArchiveWriteDeleter>;
using Reader = std::unique_ptr<struct archive, ArchiveReadDeleter>;

base::Error archiveError(struct archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return base::Error(what + ": " + (text ? text : "Archivfehler"));
}

base::Result<Writer> zipWriter(int fd) {
  Writer a(archive_write_new());
  if (!a) return base::Error("zip: kein Speicher");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK || archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    return archiveError(a.get(), "zip");
  }
  return a;
}

// What a download into a file may write: the limit of one download, and no
// more than the free space of the file system that file is on. Unbounded
// when the output is no file (a pipe to a reader that consumes it).
struct DownloadRoom {
  bool bounded = false;
  uint64_t limit = 0;
  uint64_t free = 0;

  base::Error check(uint64_t bytes, bool folder = false) const {
    if (!bounded) return {};
    if (bytes > limit) {
      return base::Error(folder ? "Ordner ist zu groß zum Herunterladen (max. 2 GB)"
                                : "Datei ist zu groß zum Herunterladen (max. 2 GB)");
    }
    if (bytes > free) return base::Error("nicht genug freier Speicherplatz auf dem Server für diese Datei");
    return {};
  }
};

DownloadRoom downloadRoom(int out, uint64_t limit) {
  DownloadRoom room;
  struct stat st;
  if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) return room;
  room.bounded = true;
  room.limit = limit;
  room.free = UINT64_MAX;
  struct statvfs fs;
  // A file system that keeps no count of its blocks (a memory file) has
  // nothing to measure against.
  if (::fstatvfs(out, &fs) == 0 && fs.f_blocks > 0) {
    const unsigned __int128 available = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
    room.free = available > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(available);
  }
  return room;
}

// The larger of a file's length and the space it takes: a sparse file is
// written out whole, a preallocated one may take more than its length.
uint64_t measuredSize(const struct stat& st) {
  const uint64_t length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t blocks = static_cast<uint64_t>(st.st_blocks) * 512;
  return std::max(length, blocks);
}

// Adds what a walk visits to a ZIP stream under prefix + its path below
// the walk's start; links, special files, entries without details and the
// skipped file (the archive itself) add nothing.
struct ZipAdder {
  struct archive* a;
  std::string prefix;          // "" or "<name>/"
  bool withStart = true;       // whether the walk's start is an entry too
  dev_t skipDev = 0;
  ino_t skipIno = 0;
  std::string startPath;  // the walk's start inside the site, for messages
  const DownloadRoom* room = nullptr;  // what the files may take in all, when bounded
  uint64_t taken = 0;

  base::Error add(const WalkItem& it) {
    // Refused rather than packed short: the archive would look complete.
    if (it.depth > kMaxDepth) return base::Error(tooDeepText(holderOf(startPath, it)));
    if (!it.st) return {};
    const struct stat& st = *it.st;
    if (st.st_dev == skipDev && st.st_ino == skipIno) return {};
    if (it.rel.empty() && !withStart) return {};
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) return {};
    std::string name = prefix + it.rel;
    if (!prefix.empty() && it.rel.empty()) name.pop_back();
    if (dir) name += "/";
    if (room && !dir) {
      taken += measuredSize(st);
      if (base::Error e = room->check(taken, true)) return e;
    }
    std::unique_ptr<struct archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    archive_entry_set_size(e.get(), dir ? 0 : st.st_size);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return archiveError(a, name);
    if (dir) return {};
    // A file that cannot be opened stays an empty entry; one that grew
    // gives what was measured.
    Fd src(::openat(it.dir, it.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now;
    if (!src.valid() || ::fstat(src.get(), &now) != 0 || !S_ISREG(now.st_mode)) return {};
    char buf[128 * 1024];
    int64_t left = st.st_size;
    while (left > 0) {
      const ssize_t n = ::read(src.get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (archive_write_data(a, buf, static_cast<size_t>(n)) < 0) return archiveError(a, name);
      left -= n;
    }
    return {};
  }

  base::Error walkFrom(const Entry& start) {
    return walk(
        start, -1, [&](const WalkItem& it, WalkStep&) { return add(it); },
        [](const WalkItem&, int) { return base::Error(); });
  }
};

struct ZipRequest {
  std::vector<std::string> Names;
  std::string To;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("names", &ZipRequest::Names), json::field("to", &ZipRequest::To)};
  }
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

base::Error zip(const Site& s, const FMPath& p, const std::string& arg) {
  ZipRequest req;
  if (base::json::Unmarshal(arg, req) || req.Names.empty()) return base::Error("nichts ausgewählt");
  const base::Error badName("ungültiger Archivname (muss auf .zip enden)");
  auto target = fmResolve(s.root(), p.rel + "/" + req.To);
  if (target.err || !endsWith(base::ToLower(req.To), ".zip") || req.To.find('/') != std::string::npos) {
    return badName;
  }
  auto folder = s.openFollow(p.rel, O_PATH | O_DIRECTORY, "open");
  if (folder.err) return folder.err;
  auto at = s.entry(target.value.rel, "open");
  if (at.err) return at.err;
  struct stat st;
  if (::fstatat(at.value.dir.get(), at.value.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return base::Error("Archiv existiert bereits");
  }
  Fd out(::openat(at.value.dir.get(), at.value.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0640));
  if (!out.valid()) return sysError("open", target.value.abs, errno);
  base::Result<Writer> a = base::Error("zip");
  auto drop = [&](base::Error e) {
    // The stream goes first, while its file is still open: freed after
    // that, it cannot finish and keeps its compressor's memory.
    a.value.reset();
    out = Fd();
    ::unlinkat(at.value.dir.get(), at.value.name.c_str(), 0);
    return e;
  };
  if (::fstat(out.get(), &st) != 0) return drop(sysError("stat", target.value.abs, errno));
  a = zipWriter(out.get());
  if (a.err) return drop(a.err);
  for (const auto& name : req.Names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      return drop(base::Error("ungültiger Name " + name));
    }
    ZipAdder adder{a.value.get(), name + "/", true, st.st_dev, st.st_ino, p.rel.empty() ? name : p.rel + "/" + name};
    Entry start{Fd(::dup(folder.value.get())), name};
    if (base::Error e = adder.walkFrom(start)) return drop(e);
  }
  if (archive_write_close(a.value.get()) != ARCHIVE_OK) return drop(archiveError(a.value.get(), "zip"));
  if (::close(out.release()) != 0) return drop(sysError("close", target.value.abs, errno));
  return {};
}

base::Error download(const Site& s, const FMPath& p, int out) {
  Fd fd(s.openIn(p.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return sysError("open", p.abs, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", p.abs, errno);
  const DownloadRoom room = downloadRoom(out, kDownloadLimit);
  if (S_ISREG(st.st_mode)) {
    if (base::Error e = room.check(measuredSize(st))) return e;
    bool readErr = false;
    if (copyBytes(fd.get(), out, static_cast<uint64_t>(st.st_size), &readErr) < 0) {
      return sysError(readErr ? "read" : "write", readErr ? p.abs : "stdout", errno);
    }
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return base::Error("keine reguläre Datei");
  auto a = zipWriter(out);
  if (a.err) return a.err;
  // The walk starts at the entry itself: a link to a folder is not entered.
  auto start = s.entry(p.rel, "open");
  if (start.err) return start.err;
  ZipAdder adder{a.value.get(), "", false, 0, 0, p.rel, &room};
  if (base::Error e = adder.walkFrom(start.value)) return e;
  if (archive_write_close(a.value.get()) != ARCHIVE_OK) return archiveError(a.value.get(), "zip");
  return {};
}

base::Result<std::string> safeJoin(const std::string& folder, const std::string& name) {
  const std::string joined = base::CleanPath(folder + "/" + base::CleanPath("/" + name));
  if (joined == folder || joined.rfind(folder == "/" ? folder : folder + "/", 0) == 0) return joined;
  return base::Error("ungültiger Pfad im Archiv: " + name);
}

namespace {

// Opens (making what is missing, mode 0750) the folder rel below dir,
// never through a link; made counts the folders it made.
base::Result<Fd> makeFolders(int dir, const std::string& rel, const std::string& shown, size_t& made) {
  Fd current(::dup(dir));
  for (const auto& piece : base::Split(rel, "/")) {
    if (piece.empty()) continue;
    if (::mkdirat(current.get(), piece.c_str(), 0750) == 0) {
      ++made;
    } else if (errno != EEXIST) {
      return sysError("mkdir", shown, errno);
    }
    Fd next(::openat(current.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return sysError("mkdir", shown, errno);
    current = std::move(next);
  }
  return current;
}

struct Unpacker {
  int folderFd;
  std::string folder;  // absolute
  size_t maxEntries;
  uint64_t total = 0;
  size_t entries = 0;  // entries read and folders made on the way

  // Every entry read counts, also one that is skipped, and so does every
  // folder made on the way to one.
  base::Error count(size_t n) {
    entries += n;
    if (entries > maxEntries) {
      return base::Error(fmt::format("Archiv hat zu viele Einträge (max. {})", maxEntries));
    }
    return {};
  }

  base::Error put(struct archive* a, struct archive_entry* e, bool dir) {
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto path = safeJoin(folder, name);
    if (path.err) return path.err;
    const std::string rel = path.value == folder ? "" : path.value.substr(folder == "/" ? 1 : folder.size() + 1);
    size_t made = 0;
    if (dir) {
      auto folders = makeFolders(folderFd, rel, path.value, made);
      // The entry itself was counted as its own folder.
      if (base::Error err = count(made > 0 ? made - 1 : 0)) return err;
      return folders.err;
    }
    const size_t slash = rel.rfind('/');
    auto parent = makeFolders(folderFd, slash == std::string::npos ? "" : rel.substr(0, slash), path.value, made);
    if (base::Error err = count(made)) return err;
    if (parent.err) return parent.err;
    const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const mode_t mode = (archive_entry_perm(e) & 0111) ? 0750 : 0640;
    Fd out(::openat(parent.value.get(), base.empty() ? "." : base.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!out.valid()) return sysError("open", path.value, errno);
    struct stat st;
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Error("keine reguläre Datei: " + name);
    uint64_t left = kTreeLimit - std::min(total, kTreeLimit) + 1;
    char buf[128 * 1024];
    base::Error copyErr;
    while (left > 0) {
      const la_ssize_t n = archive_read_data(a, buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
      if (n < 0) {
        copyErr = archiveError(a, name);
        break;
      }
      if (n == 0) break;
      if (!writeAll(out.get(), buf, static_cast<size_t>(n))) {
        copyErr = sysError("write", path.value, errno);
        break;
      }
      total += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    if (::close(out.release()) != 0 && !copyErr) copyErr = sysError("close", path.value, errno);
    if (total > kTreeLimit) return base::Error("Archiv ist entpackt zu groß (max. 10 GB)");
    return copyErr;
  }
};

}  // namespace

base::Error extract(const Site& s, const FMPath& p, size_t maxEntries) {
  const std::string lower = base::ToLower(p.rel);
  const bool isZip = endsWith(lower, ".zip");
  const bool gz = endsWith(lower, ".tar.gz") || endsWith(lower, ".tgz");
  if (!isZip && !gz && !endsWith(lower, ".tar")) {
    return base::Error("nur .zip, .tar, .tar.gz und .tgz können entpackt werden");
  }
  Fd file(s.openIn(p.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return sysError("open", p.abs, errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return sysError("stat", p.abs, errno);
  if (!S_ISREG(st.st_mode)) return base::Error("keine reguläre Datei");
  auto at = s.entry(p.rel, "open");
  if (at.err) return at.err;
  Unpacker u{at.value.dir.get(), base::Dir(p.abs), maxEntries};

  Reader a(archive_read_new());
  if (!a) return base::Error("entpacken: kein Speicher");
  if (isZip) {
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_fd(a.get(), file.get(), 64 * 1024) != ARCHIVE_OK) {
      return base::Error("kein gültiges ZIP-Archiv");
    }
  } else {
    if (gz) {
      unsigned char magic[2] = {0, 0};
      if (::pread(file.get(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
        return base::Error("kein gültiges .tar.gz-Archiv");
      }
      archive_read_support_filter_gzip(a.get());
    }
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), file.get(), 64 * 1024) != ARCHIVE_OK) {
      return gz ? base::Error("kein gültiges .tar.gz-Archiv") : archiveError(a.get(), "tar");
    }
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get(), isZip ? "zip" : "tar");
    if (base::Error err = u.count(1)) return err;
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFLNK || archive_entry_hardlink(e) != nullptr) continue;
    const bool dir = type == AE_IFDIR;
    // ZIP writes everything that is neither link nor folder as a file; tar
    // keeps only regular files.
    if (!isZip && !dir && type != AE_IFREG) continue;
    if (base::Error err = u.put(a.get(), e, dir)) return err;
  }
  return {};
}

}  // namespace hostagent::fm
