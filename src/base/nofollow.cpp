/*
 * Works on files and folders relative to open folder descriptors, so that a symbolic link swapped
 * into a path cannot redirect the operation. A walk starts from an absolute path in OpenTrusted or
 * from an already open Dir in OpenBelow and MkdirAllBelow, opens one name at a time and yields a
 * Dir. The functions taking a Dir and a name then act on that single entry. Replacing a file goes
 * through a temporary file in the same folder and a rename, with the flush to disk done at once or
 * left to a PendingFlush. Whole trees are handled by visitors passed to the tree walker.
 */
#include "base/nofollow.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/tree_walk.h"

namespace base::nofollow {
namespace {

// O_NOFOLLOW only guards the last component of a path, so these flags refuse links only as long as
// each openat gets a single name. Passing "a/b" would still follow a link at a.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

base::Error linkRefused(const std::string& what) {
  return base::Error("symbolischer Link nicht erlaubt: " + what);
}

// Empty parts and "." are dropped, so "/a//./b/" gives a and b, and a leading slash leaves no
// trace. ".." is kept on purpose: OpenTrusted climbs on it, while OpenBelow and MkdirAllBelow
// refuse it.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  for (auto& part : base::Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Accepts exactly one path component. With a slash or ".." in the name, the *at calls would leave
// the folder they were given.
bool validName(const std::string& name) { return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos; }

// Opens one folder entry below fd without following a link.
base::Result<Dir> openChild(int fd, const std::string& name, const std::string& shown) {
  int child = ::openat(fd, name.c_str(), kDirFlags);
  if (child >= 0) return Dir(child);
  // Saved first, since the fstatat below may overwrite errno.
  int err = errno;
  struct stat st;
  // With O_DIRECTORY and O_NOFOLLOW together, a link may be reported as ENOTDIR, just like a plain
  // file. Only the second look tells the two apart, and it serves the message alone: the open has
  // already failed.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return linkRefused(shown);
  }
  return base::ErrnoError("open", shown, err);
}

// Sets owner first and mode second, because a change of owner can clear the set-user-ID and
// set-group-ID bits. The mode is set explicitly since the one given at creation is cut by the
// umask. An error already in err is kept, so the caller sees the first failure, though chmod is
// still tried after a failed chown.
void applyOwnerMode(int fd, mode_t mode, uid_t uid, gid_t gid, base::Error& err, const std::string& shown) {
  if ((uid != kKeepUID || gid != kKeepGID) && ::fchown(fd, uid, gid) != 0 && !err) {
    err = base::ErrnoError("chown", shown, errno);
  }
  if (::fchmod(fd, mode) != 0 && !err) err = base::ErrnoError("chmod", shown, errno);
}

}  // namespace

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the folder held so far before taking over the other's descriptor; the walks rely on this
// to hold one level open at a time. The source is left at -1, so its destructor closes nothing.
Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// From the kernel rather than OpenSSL: the first use of OpenSSL's
// generator would set up its providers and map some 2 MiB of its code into
// the root agent, for nothing but a temporary file's name.
std::string RandomSuffix() {
  // Eight bytes become 16 hex digits in the name.
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The name only has to be unlikely to exist; O_EXCL guards the rest.
    uint64_t fallback = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::time(nullptr));
    std::memcpy(bytes, &fallback, sizeof bytes);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Walks from "/" and follows a link only if root owns it; any other link ends the walk with an
// error. With create, missing folders are made with mode 0755 less the umask. The variable walked
// only serves messages: what is opened next depends on current and the name alone.
base::Result<Dir> OpenTrusted(const std::string& path, bool create) {
  if (path.empty() || path[0] != '/') return base::Error("kein absoluter Pfad: " + path);
  int fd = ::open("/", kDirFlags);
  if (fd < 0) return base::ErrnoError("open", "/", errno);
  Dir current(fd);
  std::string walked;
  int hops = 0;
  std::vector<std::string> parts = components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    // Goes to the real parent of the folder now open. After a followed link this is the parent of
    // the link's target, as the kernel would resolve it.
    if (name == "..") {
      int up = ::openat(current.fd(), "..", kDirFlags);
      if (up < 0) return base::ErrnoError("open", walked + "/..", errno);
      current = Dir(up);
      walked = base::Dir(walked.empty() ? "/" : walked);
      continue;
    }
    walked += "/" + name;
    struct stat st;
    if (::fstatat(current.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && create) {
        // EEXIST is no failure: someone else made the entry in between, and the repeated round
        // checks it like any other.
        if (::mkdirat(current.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
          return base::ErrnoError("mkdir", walked, errno);
        }
        // At i = 0 this wraps around, which is well defined for size_t, and the loop's ++i brings
        // it back to 0.
        --i;  // open what was just made
        walked = base::Dir(walked);
        if (walked == "/") walked.clear();
        continue;
      }
      return base::ErrnoError("open", walked, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // The link's owner decides, not that of its target. The target's own components then go
      // through the same checks.
      if (st.st_uid != 0) return linkRefused(walked);
      // Ends loops of links: 40 are followed in one call, the 41st is an error.
      if (++hops > 40) return base::Error("zu viele symbolische Links: " + path);
      char target[4096];
      ssize_t n = ::readlinkat(current.fd(), name.c_str(), target, sizeof target - 1);
      if (n < 0) return base::ErrnoError("readlink", walked, errno);
      std::string dest(target, static_cast<size_t>(n));
      // The link's name is replaced by the components of its target, followed by what was still to
      // walk. For /var/run/x with run pointing to /run, parts is var, run, x at i = 1; the target
      // restarts at "/", and the new parts[1] is the run of the target, then x.
      std::vector<std::string> rest(parts.begin() + static_cast<long>(i) + 1, parts.end());
      std::vector<std::string> replaced = components(dest);
      replaced.insert(replaced.end(), rest.begin(), rest.end());
      if (!dest.empty() && dest[0] == '/') {
        int root = ::open("/", kDirFlags);
        if (root < 0) return base::ErrnoError("open", "/", errno);
        current = Dir(root);
        walked.clear();
      } else {
        // A relative target counts from the folder holding the link, which current still is; only
        // the shown path loses the link's name.
        walked = base::Dir(walked);
        if (walked == "/") walked.clear();
      }
      parts.erase(parts.begin() + static_cast<long>(i), parts.end());
      parts.insert(parts.end(), replaced.begin(), replaced.end());
      // Together with the loop's ++i this lands on the target's first component. An empty list of
      // replacements simply ends the loop.
      --i;
      continue;
    }
    auto child = openChild(current.fd(), name, walked);
    if (child.err) return child.err;
    current = std::move(child.value);
  }
  return current;
}

// Stricter than OpenTrusted: every link is refused, whoever owns it, and so is "..". An empty rel
// gives a fresh descriptor of base itself, so the result can be closed independently of base.
base::Result<Dir> OpenBelow(const Dir& base, const std::string& rel) {
  int fd = ::openat(base.fd(), ".", kDirFlags);
  if (fd < 0) return base::ErrnoError("open", ".", errno);
  Dir current(fd);
  std::string walked;
  for (const auto& name : components(rel)) {
    if (name == "..") return base::Error("ungültiger Pfad: " + rel);
    walked += (walked.empty() ? "" : "/") + name;
    auto child = openChild(current.fd(), name, walked);
    if (child.err) return child.err;
    current = std::move(child.value);
  }
  return current;
}

// Owner and mode are applied only to folders made by this call; those already there stay as they
// are. That is the difference from MkdirAt, which applies them in both cases. Folders made before
// a failure remain.
base::Result<Dir> MkdirAllBelow(const Dir& base, const std::string& rel, mode_t mode, uid_t uid, gid_t gid) {
  int fd = ::openat(base.fd(), ".", kDirFlags);
  if (fd < 0) return base::ErrnoError("open", ".", errno);
  Dir current(fd);
  for (const auto& name : components(rel)) {
    if (name == "..") return base::Error("ungültiger Pfad: " + rel);
    if (::mkdirat(current.fd(), name.c_str(), mode) == 0) {
      // mkdirat returns no descriptor, so the new folder is opened without following links, and
      // owner and mode go to what was really opened.
      auto child = openChild(current.fd(), name, name);
      if (child.err) return child.err;
      base::Error err;
      applyOwnerMode(child.value.fd(), mode, uid, gid, err, name);
      if (err) return err;
      current = std::move(child.value);
      continue;
    }
    if (errno != EEXIST) return base::ErrnoError("mkdir", name, errno);
    auto child = openChild(current.fd(), name, name);
    if (child.err) return child.err;
    current = std::move(child.value);
  }
  return current;
}

// An existing folder is accepted and brought to the given owner and mode. If the name holds
// something other than a folder, openChild fails before anything is changed.
base::Error MkdirAt(const Dir& dir, const std::string& name, mode_t mode, uid_t uid, gid_t gid) {
  if (!validName(name)) return base::Error("ungültiger Name: " + name);
  if (::mkdirat(dir.fd(), name.c_str(), mode) != 0 && errno != EEXIST) return base::ErrnoError("mkdir", name, errno);
  auto child = openChild(dir.fd(), name, name);
  if (child.err) return child.err;
  base::Error err;
  applyOwnerMode(child.value.fd(), mode, uid, gid, err, name);
  return err;
}

namespace {

// write may take only part of the content, so the rest is offered again until nothing is left. An
// interrupted call is repeated.
base::Error writeAll(int fd, std::string_view content, const std::string& shown) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", shown, errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates, fills and sets up the temporary file beside name; the caller
// syncs, closes and renames it.
struct TempFile {
  // Open and owned by whoever receives the struct; nothing closes it automatically.
  int fd;
  std::string name;
};

base::Result<TempFile> writeTemp(const Dir& dir, const std::string& name, std::string_view content, mode_t mode,
                                 uid_t uid, gid_t gid) {
  if (!validName(name)) return base::Error("ungültiger Name: " + name);
  std::string tmp;
  int fd = -1;
  // Only a name already taken leads to another try, up to eight; any other error ends at once. The
  // file starts as 0600, so others cannot open it before owner and mode are set.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = "." + name + ".tmp-kovra-" + RandomSuffix();
    fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::ErrnoError("open", tmp, errno);
  }
  if (fd < 0) return base::Error("keine temporäre Datei für " + name);
  base::Error err;
  applyOwnerMode(fd, mode, uid, gid, err, tmp);
  if (!err) err = writeAll(fd, content, tmp);
  // On failure the descriptor and the temporary file are both gone, so the caller has nothing to
  // tidy up.
  if (err) {
    ::close(fd);
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return err;
  }
  return TempFile{fd, std::move(tmp)};
}

}  // namespace

// Readers see either the old file or the complete new one, since the rename swaps them in one
// step. The final sync of the folder makes the rename itself durable; its result is ignored
// because the new content is already in place.
base::Error WriteFileAt(const Dir& dir, const std::string& name, std::string_view content, mode_t mode, uid_t uid,
                        gid_t gid) {
  auto temp = writeTemp(dir, name, content, mode, uid, gid);
  if (temp.err) return temp.err;
  const std::string& tmp = temp.value.name;
  base::Error err;
  // Must come before the rename: otherwise a crash could leave the name pointing to a file whose
  // content never reached the disk.
  if (::fsync(temp.value.fd) != 0) err = base::ErrnoError("fsync", tmp, errno);
  if (::close(temp.value.fd) != 0 && !err) err = base::ErrnoError("close", tmp, errno);
  if (!err && ::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) {
    err = base::ErrnoError("rename", tmp, errno);
  }
  if (err) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return err;
  }
  (void)::fsync(dir.fd());
  return {};
}

// The new content is visible on return but not yet forced to disk; that happens in Flush or when
// the PendingFlush is destroyed. Until then a crash may lose it.
base::Result<PendingFlush> WriteFileAtFlushLater(const Dir& dir, const std::string& name, std::string_view content,
                                                mode_t mode, uid_t uid, gid_t gid) {
  auto temp = writeTemp(dir, name, content, mode, uid, gid);
  if (temp.err) return temp.err;
  // The result may outlive dir, so it gets its own descriptor. Copying before the rename means
  // that a failure here leaves the old file untouched.
  const int dirCopy = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (dirCopy < 0 || ::renameat(dir.fd(), temp.value.name.c_str(), dir.fd(), name.c_str()) != 0) {
    base::Error err = base::ErrnoError(dirCopy < 0 ? "dup" : "rename", temp.value.name, errno);
    ::close(temp.value.fd);
    if (dirCopy >= 0) ::close(dirCopy);
    ::unlinkat(dir.fd(), temp.value.name.c_str(), 0);
    return err;
  }
  return PendingFlush(temp.value.fd, dirCopy, name);
}

// An error is lost here; a caller that needs to know calls Flush itself beforehand.
PendingFlush::~PendingFlush() { (void)Flush(); }

PendingFlush::PendingFlush(PendingFlush&& o) noexcept
    : file_(std::exchange(o.file_, -1)), dir_(std::exchange(o.dir_, -1)), shown_(std::move(o.shown_)) {}

// Finishes its own outstanding flush first, otherwise its two descriptors would leak and its file
// would go unsynced.
PendingFlush& PendingFlush::operator=(PendingFlush&& o) noexcept {
  if (this != &o) {
    (void)Flush();
    file_ = std::exchange(o.file_, -1);
    dir_ = std::exchange(o.dir_, -1);
    shown_ = std::move(o.shown_);
  }
  return *this;
}

// Syncs the file, then the folder holding its name. Both descriptors are closed and set to -1 even
// after an error, so a second call does nothing and reports success. Only the file's errors are
// returned.
base::Error PendingFlush::Flush() {
  base::Error err;
  if (file_ >= 0) {
    if (::fsync(file_) != 0) err = base::ErrnoError("fsync", shown_, errno);
    if (::close(file_) != 0 && !err) err = base::ErrnoError("close", shown_, errno);
    file_ = -1;
  }
  if (dir_ >= 0) {
    (void)::fsync(dir_);
    ::close(dir_);
    dir_ = -1;
  }
  return err;
}

// Returns true if the file was made and false if the name was already taken. O_EXCL makes check
// and creation one step, and a link counts as taken even if its target is missing.
base::Result<bool> CreateFileAt(const Dir& dir, const std::string& name, std::string_view content, mode_t mode,
                                uid_t uid, gid_t gid) {
  if (!validName(name)) return base::Error("ungültiger Name: " + name);
  int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::ErrnoError("open", name, errno);
  }
  base::Error err;
  applyOwnerMode(fd, mode, uid, gid, err, name);
  if (!err) err = writeAll(fd, content, name);
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close", name, errno);
  if (err) return err;
  return true;
}

// Keeps a suitable existing file with its content and only sets owner and mode; anything else is
// replaced by an empty file. If the name holds a folder, the rename fails and the error is
// returned.
base::Error EnsureFileAt(const Dir& dir, const std::string& name, mode_t mode, uid_t uid, gid_t gid,
                         uid_t distrusted) {
  if (!validName(name)) return base::Error("ungültiger Name: " + name);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the process's own.
  int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    // Judged on the opened file, not on the name, which may change meanwhile.
    struct stat st;
    // A second hard link would mean that changing owner and mode here also changes a file known
    // under another name, hence the count of 1.
    const bool keep = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid != distrusted;
    base::Error err;
    if (keep) applyOwnerMode(fd, mode, uid, gid, err, name);
    ::close(fd);
    if (keep) return err;
  }
  // The rename replaces whatever the name holds by then.
  return WriteFileAt(dir, name, "", mode, uid, gid);
}

namespace {

// Opens an entry that must not be a link, for owner and mode changes.
base::Result<int> openEntry(const Dir& dir, const std::string& name) {
  int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) return fd;
  int err = errno;
  struct stat st;
  // Only improves the message. The original error was saved above, as this call may change errno.
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return linkRefused(name);
  }
  return base::ErrnoError("open", name, err);
}

}  // namespace

// Changes the owner through the descriptor, so it applies to the entry that was opened even if the
// name is exchanged meanwhile.
base::Error ChownAt(const Dir& dir, const std::string& name, uid_t uid, gid_t gid) {
  auto fd = openEntry(dir, name);
  if (fd.err) return fd.err;
  base::Error err;
  if (::fchown(fd.value, uid, gid) != 0) err = base::ErrnoError("chown", name, errno);
  ::close(fd.value);
  return err;
}

base::Error ChmodAt(const Dir& dir, const std::string& name, mode_t mode) {
  auto fd = openEntry(dir, name);
  if (fd.err) return fd.err;
  base::Error err;
  if (::fchmod(fd.value, mode) != 0) err = base::ErrnoError("chmod", name, errno);
  ::close(fd.value);
  return err;
}

// Lets one more user pass through the folder by an access ACL, without opening it to the group or
// others. Returns false if the file system has no ACLs, so the caller can choose another way.
base::Result<bool> GrantSearch(const Dir& dir, uid_t uid) {
  struct stat st;
  if (::fstat(dir.fd(), &st) != 0) return base::ErrnoError("stat", ".", errno);
  // Shift 6 gives the owner's bits, 3 the group's, 0 the others'. For mode 0700 these are 7, 0 and
  // 0: the mask becomes 1, so the mode then shows as 0710, although the group's own entry still
  // grants nothing.
  const auto bits = [&](int shift) { return static_cast<uint16_t>((st.st_mode >> shift) & 7); };
  // The kernel's binary form: a version, then the entries sorted by tag and id.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {
      {ACL_USER_OBJ, bits(6), static_cast<uint32_t>(ACL_UNDEFINED_ID)},
      {ACL_USER, ACL_EXECUTE, uid},
      {ACL_GROUP_OBJ, bits(3), static_cast<uint32_t>(ACL_UNDEFINED_ID)},
      // The mask caps every named entry and the group; it is what the
      // mode's group bits show from now on, so it keeps them.
      {ACL_MASK, static_cast<uint16_t>(bits(3) | ACL_EXECUTE), static_cast<uint32_t>(ACL_UNDEFINED_ID)},
      {ACL_OTHER, bits(0), static_cast<uint32_t>(ACL_UNDEFINED_ID)},
  };
  std::string value;
  const uint32_t version = htole32(POSIX_ACL_XATTR_VERSION);
  value.append(reinterpret_cast<const char*>(&version), sizeof version);
  for (const Entry& e : entries) {
    // The attribute is little-endian on every machine. Five entries of 8 bytes after the 4-byte
    // version make 44 bytes.
    const posix_acl_xattr_entry raw{htole16(e.tag), htole16(e.perm), htole32(e.id)};
    value.append(reinterpret_cast<const char*>(&raw), sizeof raw);
  }
  if (::fsetxattr(dir.fd(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
    if (errno == EOPNOTSUPP) return false;
    return base::ErrnoError("setxattr", ".", errno);
  }
  return true;
}

namespace {

// Changes the owner of folders and regular files and carries on past entries that fail,
// remembering the first error. Only a failure on the top folder is returned from visit directly.
class chownWalk : public base::tree::Visitor {
 public:
  chownWalk(int top, uid_t uid, gid_t gid) : top_(top), uid_(uid), gid_(gid) {}
  base::Error first;

  base::Error visit(const base::tree::Entry& e, base::tree::Step& step) override {
    if (e.depth == 0) {
      // The top is already open, so its descriptor is used rather than looking up a name again.
      if (::fchown(top_, uid_, gid_) != 0) return base::ErrnoError("chown", ".", errno);
      return {};
    }
    if (!e.st || S_ISLNK(e.st->st_mode)) return {};  // never follow, never touch
    // Devices, FIFOs and sockets keep their owner.
    if (!S_ISDIR(e.st->st_mode) && !S_ISREG(e.st->st_mode)) return {};
    // Opened without following links, since the name may hold something else by now than when its
    // status was read.
    const int fd = ::openat(e.dir, e.name.c_str(),
                            S_ISDIR(e.st->st_mode) ? kDirFlags : O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      keep(base::ErrnoError("open", e.name, errno));
      // A folder that could not be opened here is not descended into.
      step.enter = false;
      return {};
    }
    if (::fchown(fd, uid_, gid_) != 0) keep(base::ErrnoError("chown", e.name, errno));
    ::close(fd);
    return {};
  }

  base::Error unreadable(const base::tree::Entry& e, int err) override {
    keep(base::ErrnoError("open", e.depth == 0 ? std::string(".") : e.name, err));
    return {};
  }

 private:
  void keep(base::Error e) {
    if (!first) first = std::move(e);
  }
  // Borrowed from the Dir given to ChownTree, which must stay open during the walk; not closed
  // here.
  int top_;
  uid_t uid_;
  gid_t gid_;
};

}  // namespace

base::Error ChownTree(const Dir& dir, uid_t uid, gid_t gid) {
  chownWalk w(dir.fd(), uid, gid);
  // An error that ended the walk takes precedence; otherwise the first one remembered on the way
  // is returned, empty if all went well.
  if (base::Error e = base::tree::Walk(dir.fd(), ".", w, {.paths = false, .sorted = false})) return e;
  return std::move(w.first);
}

// Reads at most maxBytes; a longer file is cut there without an error.
base::Result<std::string> ReadFileAt(const Dir& dir, const std::string& name, size_t maxBytes) {
  int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::ErrnoError("open", name, errno);
  std::string out;
  char buf[65536];
  while (out.size() < maxBytes) {
    // The last request is trimmed to the limit: with maxBytes 100000, the first read asks for
    // 65536 bytes and, if filled, the next for 34464.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::ErrnoError("read", name, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Names come in the folder's own order, unsorted. An empty list can also mean that the folder
// could not be read.
std::vector<std::string> NamesAt(const Dir& dir) {
  std::vector<std::string> names;
  // Opened anew instead of duplicated, because a duplicate would share the read position with dir
  // and a second listing could start at the end. After fdopendir the descriptor belongs to d, and
  // closedir closes it.
  const int copy = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// A link counts as existing even if its target is missing. Any failure to look, not just a missing
// entry, gives false.
bool ExistsAt(const Dir& dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Removes what it can: a file when it is visited, a folder after its content.
class removeWalk : public base::tree::Visitor {
 public:
  base::Error visit(const base::tree::Entry& e, base::tree::Step&) override {
    // Links are unlinked themselves, their targets stay. Folders wait for leave, since only an
    // empty one can be removed.
    if (e.st && !S_ISDIR(e.st->st_mode)) (void)::unlinkat(e.dir, e.name.c_str(), 0);
    return {};
  }
  base::Error leave(const base::tree::Entry& e) override {
    (void)::unlinkat(e.dir, e.name.c_str(), AT_REMOVEDIR);
    return {};
  }
  base::Error unreadable(const base::tree::Entry& e, int) override {
    // Its content cannot be listed, but removal still succeeds if the folder is empty.
    if (e.dir >= 0) (void)::unlinkat(e.dir, e.name.c_str(), AT_REMOVEDIR);
    return {};
  }
};

}  // namespace

// Reports nothing: whatever could not be removed stays, and a caller that must know has to look
// afterwards, for instance with ExistsAt.
void RemoveTreeAt(const Dir& dir, const std::string& name) {
  if (!dir.valid()) return;
  removeWalk w;
  (void)base::tree::Walk(dir.fd(), name, w, {.paths = false, .sorted = false});
}

}  // namespace base::nofollow
