#include "hosting/hostagent/backup/staged_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/nofollow.h"
#include "base/text.h"
#include "hosting/hostagent/backup/archive_members.h"
#include "hosting/hostagent/backup/restore_errors.h"
#include "hosting/hostagent/backup/staging_folders.h"
#include "hosting/hostagent/files/fm_site.h"

namespace hostagent {
namespace {

namespace nf = base::nofollow;

// The most file content held for the writers at once; each file counts at
// least one tar block, so that empty files are bounded too.
constexpr size_t kHeldBytes = 1 << 20;
constexpr size_t kLeastCost = 512;
// Per file the file system's work is a handful of system calls that take
// locks of its own (the folder's, the inode table's); beyond a few threads
// they mostly wait on each other.
constexpr unsigned kWriters = 4;
// A writer waiting for work is woken once this many files are queued for
// it (or when the reading thread itself has to wait), not for each.
constexpr size_t kWakeBatch = 16;

// A small member's content, each block checked before it is taken.
base::Result<std::string> readContent(struct archive* a, const MemberShape& shape) {
  std::string content(static_cast<size_t>(shape.size), '\0');
  if (base::Error err = readBlocks(a, shape, [&](const void* block, size_t n, int64_t offset) {
        if (n > 0) std::memcpy(content.data() + offset, block, n);
        return base::Error();
      })) {
    return err;
  }
  return content;
}

bool writeAllAt(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

bool allZero(const char* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// A block of a file with holes at its place in a new file, its pieces of
// the file system's blocks that hold only zeros left out: holes that the
// backup joined into a region, to keep the member's map small enough, come
// back as holes and take no room, and the file still reads the same.
bool writeSparseAt(int fd, const char* p, size_t n, off_t at, size_t fsBlock) {
  while (n > 0) {
    const size_t piece = std::min(n, fsBlock - static_cast<size_t>(at % static_cast<off_t>(fsBlock)));
    if (!allZero(p, piece) && !writeAllAt(fd, p, piece, at)) return false;
    p += piece;
    n -= piece;
    at += static_cast<off_t>(piece);
  }
  return true;
}

// The process's file creation mask, read without changing it; all bits
// when it cannot be read, so that every mode is then set explicitly.
mode_t creationMask() {
  auto status = base::ReadFile("/proc/self/status");
  if (status.err) return 0777;
  for (const auto& line : base::Split(status.value, "\n")) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 0777;
}

// Creates or truncates leaf below parent with perm and fills it; false
// without an error when a link stands there (O_NOFOLLOW refuses it). A new
// file whose mode the mask left whole needs no chmod.
template <class Fill>
base::Result<bool> writeFile(const nf::Dir& parent, const std::string& leaf, const std::string& shown, mode_t perm,
                             mode_t mask, time_t mtime, Fill fill) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  fm::Fd fd(::openat(parent.fd(), leaf.c_str(), kFlags | O_EXCL, perm));
  const bool fresh = fd.valid();
  if (!fresh && errno == EEXIST) fd = fm::Fd(::openat(parent.fd(), leaf.c_str(), kFlags | O_TRUNC, perm));
  if (!fd.valid()) {
    if (errno == ELOOP) return false;
    return fileNotWritten(shown, errno);
  }
  if ((!fresh || (perm & mask) != 0) && ::fchmod(fd.get(), perm) != 0) return fileNotWritten(shown, errno);
  if (base::Error err = fill(fd.get())) return err;
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  (void)::futimens(fd.get(), times);
  // A write the file system reports only on close still fails the restore.
  if (::close(fd.release()) != 0) return fileNotWritten(shown, errno);
  return true;
}

}  // namespace

struct StagedFiles::State {
  // One small file for the writers.
  struct HandedFile {
    uint64_t seq = 0;  // the member's place in the archive
    SharedDir parent;
    std::string leaf, rel;
    mode_t perm = 0;
    time_t mtime = 0;
    std::string content;
    size_t cost() const { return std::max(content.size(), kLeastCost); }
  };

  // A writer thread with the files given to it, in archive order.
  struct Writer {
    std::deque<HandedFile> queue;
    size_t queued = 0;  // their cost
    bool idle = false;
    std::condition_variable wake;
    std::thread thread;
  };

  // The root is the caller's: held without owning it.
  State(const nf::Dir& root, std::string shownName, std::optional<Ids> owner)
      : shown(std::move(shownName)),
        mask(creationMask()),
        linkOwner(owner),
        folders(SharedDir(SharedDir(), &root)) {}

  ~State() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    for (auto& w : writers) {
      w->wake.notify_one();
      if (w->thread.joinable()) w->thread.join();
    }
  }

  void fail(uint64_t seq, base::Error err) {
    if (seq < failedAt) {
      failedAt = seq;
      failure = std::move(err);
    }
    failed.store(true, std::memory_order_relaxed);
  }

  // The reading thread waits for the writers; they wake it only once what
  // it waits for holds, and it wakes every writer that has files first.
  void awaitWriters(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    if (ready()) return;
    for (auto& w : writers) {
      if (w->idle && !w->queue.empty()) w->wake.notify_one();
    }
    readerReady = &ready;
    done.wait(lock, ready);
    readerReady = nullptr;
  }

  // Lets an earlier file at rel finish.
  void settle(const std::string& rel) {
    std::unique_lock<std::mutex> lock(mu);
    awaitWriters(lock, [&] { return !pending.contains(rel); });
  }

  base::Error finish() {
    std::unique_lock<std::mutex> lock(mu);
    awaitWriters(lock, [&] { return pending.empty(); });
    return failure;
  }

  // Once an earlier file at the same path is written and there is room.
  // The files of one folder go to one writer, since creating files in a
  // folder takes that folder's lock; the next folder's to the writer with
  // the least to do. A writer is woken for a batch of files, not for each.
  void handOver(HandedFile file, const std::string& folder) {
    std::unique_lock<std::mutex> lock(mu);
    // Short of room, it waits for half of it, not for each file.
    if (held > 0 && held + file.cost() > kHeldBytes) awaitWriters(lock, [&] { return held <= kHeldBytes / 2; });
    awaitWriters(lock, [&] { return !pending.contains(file.rel); });
    if (writers.empty() || folder != lastFolder) {
      lastFolder = folder;
      if (writers.size() < kWriters) {
        writers.push_back(std::make_unique<Writer>());
        Writer* w = writers.back().get();
        w->thread = std::thread([this, w] { write(*w); });
        chosen = w;
      } else {
        chosen = std::min_element(writers.begin(), writers.end(), [](const auto& x, const auto& y) {
                   return x->queued < y->queued;
                 })->get();
      }
    }
    held += file.cost();
    chosen->queued += file.cost();
    pending.insert(file.rel);
    chosen->queue.push_back(std::move(file));
    if (chosen->idle && chosen->queue.size() >= kWakeBatch) chosen->wake.notify_one();
  }

  void write(Writer& w) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      w.idle = true;
      w.wake.wait(lock, [&] { return stopping || !w.queue.empty(); });
      w.idle = false;
      if (stopping) return;
      HandedFile file = std::move(w.queue.front());
      w.queue.pop_front();
      // After a failure only earlier members still count.
      const bool wanted = file.seq < failedAt;
      lock.unlock();
      base::Result<bool> wrote;
      if (wanted) {
        wrote = writeFile(*file.parent, file.leaf, shown + "/" + file.rel, file.perm, mask, file.mtime, [&](int fd) {
          if (fm::writeAll(fd, file.content.data(), file.content.size())) return base::Error();
          return fileNotWritten(shown + "/" + file.rel, errno);
        });
        if (wrote.value) written.fetch_add(1, std::memory_order_relaxed);
      }
      lock.lock();
      if (wrote.err) fail(file.seq, std::move(wrote.err));
      pending.erase(file.rel);
      held -= file.cost();
      w.queued -= file.cost();
      if (readerReady && (*readerReady)()) done.notify_one();
    }
  }

  // One member, by the reading thread; a small file only handed over.
  base::Error stage(uint64_t seq, struct archive* a, struct archive_entry* e, const std::string& rel) {
    const mode_t type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFLNK && type != AE_IFDIR) return {};
    const MemberShape shape = memberShape(e);
    if (base::Error refused = memberRefusal(shape)) return refused;
    const std::string parentRel = base::Dir(rel) == "." ? "" : base::Dir(rel);
    const std::string leaf = base::Base(rel);
    FolderAt parent = folders.at(parentRel, shown, [this](const std::string& p) { settle(p); });
    // Links and folders are made where they can be; a file must be.
    if (!parent.dir) return type == AE_IFREG ? std::move(parent.err) : base::Error();
    // A file with holes is written by the reading thread, its holes left out.
    const bool handed = shape.small;
    if (!handed) settle(rel);
    const mode_t perm = archive_entry_perm(e);
    if (type == AE_IFDIR) {
      (void)nf::MkdirAt(*parent.dir, leaf, (perm & 07777) | 0700, nf::kKeepUID, nf::kKeepGID);
      return {};
    }
    if (type == AE_IFLNK) {
      // The web server follows a link only where its owner owns the target
      // as well: a link of root's into the system would pass, so it is the
      // site user's before anyone can reach it.
      const char* target = archive_entry_symlink(e);
      if (!target || !*target) return {};
      if (::symlinkat(target, parent.dir->fd(), leaf.c_str()) != 0) {
        // An earlier member at the path stays, as when writing in order.
        if (errno != EEXIST) leaveOut(rel, errno);
        return {};
      }
      if (linkOwner &&
          ::fchownat(parent.dir->fd(), leaf.c_str(), linkOwner->uid, linkOwner->gid, AT_SYMLINK_NOFOLLOW) != 0) {
        leaveOut(rel, errno);
        // A link that cannot be handed over does not stay root's.
        (void)::unlinkat(parent.dir->fd(), leaf.c_str(), 0);
      }
      return {};
    }
    if (handed) {
      auto content = readContent(a, shape);
      if (content.err) return content.err;
      handOver({seq, std::move(parent.dir), leaf, rel, perm & 0777, archive_entry_mtime(e), std::move(content.value)},
               parentRel);
      return {};
    }
    const std::string path = shown + "/" + rel;
    auto wrote = writeFile(*parent.dir, leaf, path, perm & 0777, mask, archive_entry_mtime(e), [&](int fd) {
      // Each block where it belongs; what lies between two is a hole and
      // stays one, and so does the end of a file that ends in a hole. A
      // block is checked before it is written: the space count knows only
      // what the header declares.
      struct stat st;
      const size_t fsBlock = ::fstat(fd, &st) == 0 && st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : 4096;
      if (base::Error err = readBlocks(a, shape, [&](const void* block, size_t n, int64_t offset) {
            const char* p = static_cast<const char*>(block);
            if (!(shape.sparse ? writeSparseAt(fd, p, n, offset, fsBlock) : writeAllAt(fd, p, n, offset))) {
              return fileNotWritten(path, errno);
            }
            return base::Error();
          })) {
        return err;
      }
      if (::ftruncate(fd, shape.size) != 0) return fileNotWritten(path, errno);
      return base::Error();
    });
    if (wrote.value) written.fetch_add(1, std::memory_order_relaxed);
    return std::move(wrote.err);
  }

  void leaveOut(const std::string& rel, int err) {
    if (linksLeftOut.count++ > 0) return;
    linksLeftOut.first = rel;
    linksLeftOut.err = err;
  }

  const std::string shown;
  const mode_t mask;
  const std::optional<Ids> linkOwner;
  StagingFolders folders;  // the reading thread's alone
  LinksLeftOut linksLeftOut;  // so is this
  uint64_t next = 0;

  std::mutex mu;
  std::condition_variable done;  // the reading thread waits for files written
  std::unordered_set<std::string> pending;  // handed over and not yet written
  size_t held = 0;
  const std::function<bool()>* readerReady = nullptr;  // what the reading thread waits for
  bool stopping = false;
  uint64_t failedAt = std::numeric_limits<uint64_t>::max();
  base::Error failure;
  std::atomic<bool> failed{false};
  std::atomic<int64_t> written{0};
  std::vector<std::unique_ptr<Writer>> writers;  // started as files come
  std::string lastFolder;
  Writer* chosen = nullptr;  // the last folder's
};

StagedFiles::StagedFiles(const nf::Dir& root, std::string shown, std::optional<Ids> linkOwner)
    : state_(std::make_unique<State>(root, std::move(shown), linkOwner)) {}

StagedFiles::~StagedFiles() = default;

int64_t StagedFiles::written() const { return state_->written.load(); }

const LinksLeftOut& StagedFiles::linksLeftOut() const { return state_->linksLeftOut; }

base::Error StagedFiles::finish() { return state_->finish(); }

base::Error StagedFiles::add(struct archive* a, struct archive_entry* e, const std::string& rel) {
  State& s = *state_;
  const uint64_t seq = s.next++;
  if (!s.failed.load(std::memory_order_relaxed)) {
    if (base::Error err = s.stage(seq, a, e, rel)) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.fail(seq, std::move(err));
    }
  }
  return s.failed.load(std::memory_order_relaxed) ? s.finish() : base::Error();
}

}  // namespace hostagent
