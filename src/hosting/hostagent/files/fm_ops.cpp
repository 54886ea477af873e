// The helper's operations on one entry: list, read, write, touch, mkdir,
// chmod, delete and rename.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/nofollow.h"
#include "base/files.h"
#include "base/text.h"
#include "base/tree_walk.h"
#include "hosting/hostagent/files/fm_ops.h"
#include "hosting/hostagent/files/fm_walk.h"

namespace hostagent {

// Masks off the file type and the special bits: 0100644 becomes "644". The padding keeps three
// digits, so 0040 gives "040".
std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(mode & 0777));
  return buf;
}

base::Time fileTime(const struct timespec& ts) {
  return base::Time::FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

namespace fm {
namespace {

base::Error writeText(int out, const std::string& text) {
  if (!writeAll(out, text.data(), text.size())) return sysError("write", "stdout", errno);
  return {};
}

}  // namespace

// Collects every entry through the folder's own descriptor, sorts them and writes one JSON array
// with a newline. Nothing is written before the whole folder has been read.
base::Error list(const Site& s, const FMPath& p, int out) {
  Fd dir(s.openIn(p.rel, O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) {
    // O_DIRECTORY makes the open of a plain file fail with ENOTDIR; that case is reported under
    // the name of the reading step.
    const int err = errno;
    return sysError(err == ENOTDIR ? "readdirent" : "open", p.abs, err);
  }
  // fdopendir takes over the descriptor it gets and closedir closes it. The duplicate goes there,
  // so that dir stays usable for fstatat and has one owner.
  const int copy = ::dup(dir.get());
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) ::close(copy);
    return sysError("readdirent", p.abs, errno);
  }
  std::vector<FMEntry> entries;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry deleted between readdir and this look is left out instead of failing the whole
    // list.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FMEntry entry;
    entry.Name = name;
    entry.Dir = S_ISDIR(st.st_mode);
    entry.Size = static_cast<int64_t>(st.st_size);
    entry.Mode = modeText(st.st_mode);
    entry.MTime = fileTime(st.st_mtim);
    // Size, mode and time remain those of the link itself; only Dir is taken from the target. A
    // broken link, or one leading out of the site, is therefore listed with Dir false.
    if (S_ISLNK(st.st_mode)) {
      entry.Link = true;
      // The target counts only where the confined lookup reaches it.
      Fd target(s.openIn(p.rel.empty() ? name : p.rel + "/" + name, O_PATH));
      struct stat ts;
      entry.Dir = target.valid() && ::fstat(target.get(), &ts) == 0 && S_ISDIR(ts.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // Pairs each lowered name with its index, so names are lowered once and not at every comparison.
  // Folders come first, then names by their lowered bytes: files b.txt and A.txt with a folder
  // Zeta give Zeta, A.txt, b.txt. Names equal after lowering keep the order readdir gave.
  std::vector<std::pair<std::string, size_t>> order;
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(lowerText(entries[i].Name), i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const bool ad = entries[a.second].Dir, bd = entries[b.second].Dir;
    if (ad != bd) return ad;
    return a.first < b.first;
  });
  std::vector<FMEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& o : order) sorted.push_back(std::move(entries[o.second]));
  return writeText(out, base::json::Marshal(sorted) + "\n");
}

base::Error read(const Site& s, const FMPath& p, int out) {
  // Non-blocking: a pipe at the path must not hold the helper.
  Fd fd(s.openIn(p.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return sysError("open", p.abs, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", p.abs, errno);
  if (S_ISDIR(st.st_mode)) return base::Error("ist ein Ordner");
  if (!S_ISREG(st.st_mode)) return base::Error("keine reguläre Datei");
  // Exactly 2097152 bytes still pass. All refusals come before the first byte goes out, so they
  // leave the output empty; a failure during the copy may follow partial content.
  if (st.st_size > kReadLimit) {
    return base::Error("Datei ist zu groß für den Editor (max. 2 MB) – bitte herunterladen");
  }
  // A file that grows meanwhile gives no more than was measured.
  bool readErr = false;
  if (copyBytes(fd.get(), out, static_cast<uint64_t>(st.st_size), &readErr) < 0) {
    return sysError(readErr ? "read" : "write", readErr ? p.abs : "stdout", errno);
  }
  return {};
}

// Fills a temporary file in the target's folder and renames it over the target at the end. Until
// then the old content stays in place, and failures after the temporary file exists go through
// drop, which removes it.
base::Error write(const Site& s, const FMPath& p, int in) {
  // The mode for a new file. An existing target passes on its own permission bits instead, read
  // through a link if the path is one.
  mode_t perm = 0640;
  {
    Fd target(s.openIn(p.rel, O_PATH));
    struct stat st;
    if (target.valid() && ::fstat(target.get(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return base::Error("ist ein Ordner");
      perm = st.st_mode & 0777;
    }
  }
  auto at = s.entry(p.rel, "open");
  if (at.err) return at.err;
  const int dir = at.value.dir.get();
  std::string tmp;
  Fd fd;
  // O_EXCL guarantees a file nobody else has made. Only a name collision is worth another random
  // suffix; other errors end the attempt at once. The file stays at 0600 while it is being filled.
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    tmp = ".upload-" + base::nofollow::RandomSuffix();
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return sysError("open", base::Dir(p.abs) + "/" + tmp, errno);
  }
  if (!fd.valid()) return sysError("open", base::Dir(p.abs) + "/" + tmp, EEXIST);
  // The error is built before this call, so its errno is read before unlinkat can change it.
  auto drop = [&](base::Error e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };
  bool readErr = false;
  // Asks for one byte more than allowed, because a copy that stops at the limit cannot tell a full
  // file from a longer one: n is 2147483648 for the largest accepted input and 2147483649 for
  // anything larger.
  const int64_t n = copyBytes(in, fd.get(), static_cast<uint64_t>(kWriteLimit) + 1, &readErr);
  if (n < 0) return drop(sysError(readErr ? "read" : "write", readErr ? "stdin" : p.abs, errno));
  // Closed by hand because close can still report a failed write, which must stop the rename.
  // release gives up ownership first, so the destructor does not close the number again.
  if (::close(fd.release()) != 0) return drop(sysError("close", p.abs, errno));
  if (n > kWriteLimit) return drop(base::Error("Datei ist zu groß (max. 2 GB)"));
  (void)::fchmodat(dir, tmp.c_str(), perm, 0);
  // Both names lie in the same folder, so the replacement is atomic. A link at the path is itself
  // replaced; its target keeps its content.
  if (::renameat(dir, tmp.c_str(), dir, at.value.name.c_str()) != 0) {
    return drop(sysError("rename", p.abs, errno));
  }
  return {};
}

// Creates an empty file and nothing else: O_EXCL makes an existing entry an error, and its times
// are not updated.
base::Error touch(const Site& s, const FMPath& p) {
  auto at = s.entry(p.rel, "open");
  if (at.err) return at.err;
  Fd fd(::openat(at.value.dir.get(), at.value.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0640));
  if (!fd.valid()) return sysError("open", p.abs, errno);
  return {};
}

// Makes one folder only; a missing parent already fails in entry. The process umask can narrow
// 0750 further.
base::Error makeDir(const Site& s, const FMPath& p) {
  auto at = s.entry(p.rel, "mkdir");
  if (at.err) return at.err;
  if (::mkdirat(at.value.dir.get(), at.value.name.c_str(), 0750) != 0) return sysError("mkdir", p.abs, errno);
  return {};
}

base::Error chmod(const Site& s, const FMPath& p, const std::string& arg) {
  if (fmIsProtected(p.rel)) return base::Error("Rechte dieses Ordners verwaltet das Panel");
  // The recursive form carries two modes, folders first: "R:755:644" splits into three pieces and
  // sets folders to 755 and files to 644. Both are parsed before the walk starts, so a bad second
  // mode changes nothing.
  if (arg.rfind("R:", 0) == 0) {
    const auto pieces = base::Split(arg, ":");
    if (pieces.size() != 3) return base::Error("ungültige Rechte");
    auto dirMode = parseMode(pieces[1]);
    auto fileMode = parseMode(pieces[2]);
    if (dirMode.err || fileMode.err) return base::Error("ungültige Rechte (z. B. 644 oder 755)");
    return chmodTree(s, p, dirMode.value, fileMode.value);
  }
  auto mode = parseMode(arg);
  if (mode.err) return mode.err;
  // A link at the path is followed, inside the site only.
  Fd fd(s.openIn(p.rel, O_PATH));
  if (!fd.valid()) return sysError("chmod", p.abs, errno);
  if (chmodFd(fd.get(), mode.value) != 0) return sysError("chmod", p.abs, errno);
  return {};
}

// Applies dirMode or fileMode to the path and what the walk reaches below it. Individual failures
// are dropped, so success does not prove that each entry was changed.
base::Error chmodTree(const Site& s, const FMPath& p, mode_t dirMode, mode_t fileMode) {
  auto at = s.entry(p.rel, "chmod");
  if (at.err) return {};  // always succeeds, also for a missing path
  (void)walk(
      at.value, -1,
      [&](const WalkItem& it, WalkStep&) {
        // Links are passed over, since changing one would reach its target, which may lie outside
        // this tree.
        if (!it.st || S_ISLNK(it.st->st_mode)) return base::Error();
        // Changed through a descriptor of the entry itself: a link swapped
        // in after the look is not followed.
        Fd fd(::openat(it.dir, it.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && !S_ISLNK(st.st_mode)) {
          (void)chmodFd(fd.get(), S_ISDIR(st.st_mode) ? dirMode : fileMode);
        }
        return base::Error();
      },
      [](const WalkItem&, int) { return base::Error(); });
  return {};
}

namespace {

// Removes a file when it is visited and a folder after its content; goes
// on past failures and keeps the first.
class removeWalk : public base::tree::Visitor {
 public:
  // Keeps a reference, so the string must outlive the visitor; remove passes p.abs, which does.
  explicit removeWalk(const std::string& top) : top_(top) {}
  base::Error first;

  // Folders are left to leave, as they must be empty first. A file already gone counts as removed.
  base::Error visit(const base::tree::Entry& e, base::tree::Step&) override {
    if (!e.st || S_ISDIR(e.st->st_mode)) return {};
    if (::unlinkat(e.dir, e.name.c_str(), 0) != 0 && errno != ENOENT) keep(e, errno);
    return {};
  }
  // A child that could not be removed makes this fail too, but its error was kept earlier, so the
  // cause is reported and not the folder that stayed full.
  base::Error leave(const base::tree::Entry& e) override {
    if (::unlinkat(e.dir, e.name.c_str(), AT_REMOVEDIR) != 0) keep(e, errno);
    return {};
  }
  // A folder that cannot be read may still be empty, so removing it is tried. If that fails, the
  // error kept is the one from the removal, not the one from reading.
  base::Error unreadable(const base::tree::Entry& e, int err) override {
    if (e.dir < 0) {
      keep(e, err);
    } else if (::unlinkat(e.dir, e.name.c_str(), AT_REMOVEDIR) != 0) {
      keep(e, errno);
    }
    return {};
  }

 private:
  void keep(const base::tree::Entry& e, int err) {
    if (!first) first = sysError("unlinkat", e.rel.empty() ? top_ : top_ + "/" + e.rel, err);
  }
  const std::string& top_;
};

}  // namespace

// The lstat reports a missing path, which the walk itself would pass over as already removed. A
// link at the path is removed as a link. The walk's own result is ignored; the visitor's first
// failure is the answer.
base::Error remove(const Site& s, const FMPath& p) {
  if (fmIsProtected(p.rel)) return base::Error("dieser Ordner kann nicht gelöscht werden");
  auto at = s.entry(p.rel, "lstat");
  if (at.err) return at.err;
  struct stat st;
  if (::fstatat(at.value.dir.get(), at.value.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sysError("lstat", p.abs, errno);
  }
  removeWalk w(p.abs);
  (void)base::tree::Walk(at.value.dir.get(), at.value.name, w, {.sorted = false});
  return std::move(w.first);
}

// The target is resolved from the site root, not from the folder of the source, and must name the
// new entry itself: an existing folder there is refused, not moved into.
base::Error rename(const Site& s, const FMPath& p, const std::string& to) {
  if (fmIsProtected(p.rel)) return base::Error("dieser Ordner kann nicht umbenannt werden");
  auto target = fmResolve(s.root(), to);
  if (target.err) return target.err;
  const std::string shown = p.abs + " " + target.value.abs;
  auto from = s.entry(p.rel, "rename");
  // entry leaves errno set on failure, which lets this message name both paths instead of one.
  if (from.err) return sysError("rename", shown, errno);
  auto into = s.entry(target.value.rel, "rename");
  if (into.err) return sysError("rename", shown, errno);
  struct stat st;
  // Looked at without following, so even a dangling link counts as an existing target.
  if (::fstatat(into.value.dir.get(), into.value.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return base::Error("Ziel existiert bereits");
  }
  // No replacing, also when something appeared since the look.
  if (::renameat2(from.value.dir.get(), from.value.name.c_str(), into.value.dir.get(), into.value.name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return base::Error("Ziel existiert bereits");
    return sysError("rename", shown, errno);
  }
  return {};
}

}  // namespace fm
}  // namespace hostagent
