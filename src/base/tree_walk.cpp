#include "base/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace base::tree {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in a folder; false with errno when it cannot be read.
bool readNames(int fd, bool sorted, std::vector<std::string>& out) {
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    const int err = errno;
    ::close(copy);
    errno = err;
    return false;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err) {
    errno = err;
    return false;
  }
  if (sorted) std::sort(out.begin(), out.end());
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One folder the walk is inside. Its own name is the current name of the
// frame above it (or the start's name); its depth is its index.
struct Frame {
  int fd = -1;
  int mirror = -1;
  bool hasMirror = false;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t mirrorDev = 0;
  ino_t mirrorIno = 0;
  std::vector<std::string> names;
  size_t next = 0;
  size_t relLen = 0;
};

bool identify(int fd, dev_t& dev, ino_t& ino) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

// The parent of the open folder child, accepted only as the folder seen
// before; -1 with errno otherwise.
int reopenParent(int child, int flags, dev_t dev, ino_t ino) {
  const int fd = ::openat(child, "..", flags);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

class Walker {
 public:
  Walker(int dir, const std::string& name, Visitor& v, Options opt, int mirror)
      : startDir_(dir), startName_(name), v_(v), opt_(opt), startMirror_(mirror) {}
  ~Walker() {
    for (auto& f : stack_) {
      closeFd(f.fd);
      closeFd(f.mirror);
    }
  }

  base::Error run() {
    struct stat st;
    const bool known = ::fstatat(startDir_, startName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    Step step;
    base::Error err = v_.visit(Entry{startDir_, startName_, rel_, known ? &st : nullptr, 0, startMirror_}, step);
    int mirror = step.mirror;
    if (err || step.stop || !known || !S_ISDIR(st.st_mode) || !step.enter) {
      closeFd(mirror);
      return err;
    }
    if (base::Error e = enter(startDir_, startName_, &st, mirror, startMirror_)) return e;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next < f.names.size()) {
        if (base::Error e = visitNext()) return e;
        if (stopped_) return {};
      } else if (base::Error e = leaveTop()) {
        return e;
      }
    }
    return {};
  }

 private:
  // Opens and lists the folder name in dir as a new frame; a folder that
  // cannot be is reported and skipped.
  base::Error enter(int dir, const std::string& name, const struct stat* st, int mirror, int outerMirror) {
    Frame f;
    f.mirror = mirror;
    f.hasMirror = mirror >= 0;
    f.relLen = rel_.size();
    f.fd = ::openat(dir, name.c_str(), kFolderFlags);
    const auto refuse = [&](int err) {
      closeFd(f.fd);
      closeFd(f.mirror);
      return v_.unreadable(Entry{dir, name, rel_, st, stack_.size(), outerMirror}, err);
    };
    if (f.fd < 0) return refuse(errno);
    if (!identify(f.fd, f.dev, f.ino)) return refuse(errno);
    // Opened by name after the look: what was examined must be what was opened.
    if (f.dev != st->st_dev || f.ino != st->st_ino) return refuse(ESTALE);
    if (f.hasMirror && !identify(f.mirror, f.mirrorDev, f.mirrorIno)) return refuse(errno);
    if (!readNames(f.fd, opt_.sorted, f.names)) return refuse(errno);
    stack_.push_back(std::move(f));
    keepBudget();
    return {};
  }

  // The fixed half of the budget stays with the folders nearest the start,
  // the other half slides with the deepest ones; what lies between is
  // closed and reopened on the way back.
  void keepBudget() {
    const size_t top = stack_.size() - 1;
    if (top < kOpenFolders) return;
    Frame& far = stack_[top - kOpenFolders / 2];
    closeFd(far.fd);
    closeFd(far.mirror);
  }

  const std::string& nameOf(size_t index) const {
    return index == 0 ? startName_ : stack_[index - 1].names[stack_[index - 1].next - 1];
  }

  base::Error visitNext() {
    Frame& f = stack_.back();
    const std::string& name = f.names[f.next++];
    if (opt_.paths) {
      rel_.resize(f.relLen);
      if (!rel_.empty()) rel_ += '/';
      rel_ += name;
    }
    struct stat st;
    const bool known = ::fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    Step step;
    const int dir = f.fd;
    const int mirror = f.mirror;
    base::Error err = v_.visit(Entry{dir, name, rel_, known ? &st : nullptr, stack_.size(), mirror}, step);
    int childMirror = step.mirror;
    if (err || step.stop || !known || !S_ISDIR(st.st_mode) || !step.enter) {
      closeFd(childMirror);
      stopped_ = step.stop && !err;
      return err;
    }
    // f may move once the stack grows; dir, name and mirror stay valid.
    return enter(dir, name, &st, childMirror, mirror);
  }

  base::Error leaveTop() {
    const size_t index = stack_.size() - 1;
    Frame& f = stack_.back();
    if (opt_.paths) rel_.resize(f.relLen);
    if (index == 0) {
      base::Error err = v_.leave(Entry{startDir_, startName_, rel_, nullptr, 0, startMirror_});
      pop();
      return err;
    }
    Frame& parent = stack_[index - 1];
    if (parent.fd < 0 && !reopen(parent, f)) return abandon(index - 1, errno);
    base::Error err = v_.leave(Entry{parent.fd, nameOf(index), rel_, nullptr, index, parent.mirror});
    pop();
    return err;
  }

  bool reopen(Frame& parent, const Frame& child) {
    parent.fd = reopenParent(child.fd, kFolderFlags & ~O_NOFOLLOW, parent.dev, parent.ino);
    if (parent.fd < 0) return false;
    if (!parent.hasMirror) return true;
    parent.mirror = child.mirror < 0 ? -1
                                     : reopenParent(child.mirror, O_PATH | O_DIRECTORY | O_CLOEXEC, parent.mirrorDev,
                                                    parent.mirrorIno);
    if (parent.mirror >= 0) return true;
    if (child.mirror < 0) errno = ESTALE;
    const int err = errno;
    closeFd(parent.fd);
    errno = err;
    return false;
  }

  // The folder at index was moved or replaced while the walk was deeper:
  // it and the closed folders above it are given up, and the walk goes on
  // from the nearest folder still open.
  base::Error abandon(size_t index, int err) {
    if (opt_.paths) rel_.resize(stack_[index].relLen);
    base::Error e = v_.unreadable(Entry{-1, nameOf(index), rel_, nullptr, index, -1}, err);
    pop();  // the child that could not be left
    while (!stack_.empty() && stack_.back().fd < 0) pop();
    return e;
  }

  void pop() {
    closeFd(stack_.back().fd);
    closeFd(stack_.back().mirror);
    stack_.pop_back();
  }

  int startDir_;
  const std::string& startName_;
  Visitor& v_;
  Options opt_;
  int startMirror_;
  std::vector<Frame> stack_;
  std::string rel_;
  bool stopped_ = false;
};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

base::Error Walk(int dir, const std::string& name, Visitor& v, Options opt, int mirror) {
  Walker w(dir, name, v, opt, mirror);
  return w.run();
}

std::string Shorten(std::string_view path, size_t max) {
  if (path.size() <= max) return std::string(path);
  size_t head = max / 2;
  while (head > 0 && continuation(static_cast<unsigned char>(path[head]))) --head;
  size_t tail = path.size() - max / 2;
  while (tail < path.size() && continuation(static_cast<unsigned char>(path[tail]))) ++tail;
  return std::string(path.substr(0, head)) + "…" + std::string(path.substr(tail));
}

}  // namespace base::tree
