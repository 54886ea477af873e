#include "hosting/hostagent/files/fm_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace hostagent::fm {
namespace {

// The names in a folder, sorted; false with errno when it cannot be read.
bool names(int dirFd, std::vector<std::string>& out) {
  const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err) {
    errno = err;
    return false;
  }
  std::sort(out.begin(), out.end());
  return true;
}

struct Walker {
  const Visit& visit;
  const FolderFailure& failed;
  bool stopped = false;

  base::Error entry(int dir, const std::string& name, const std::string& rel, int ctx) {
    struct stat st;
    const bool known = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const WalkItem item{dir, name, rel, known ? &st : nullptr, ctx};
    WalkStep step;
    base::Error err = visit(item, step);
    Fd child(step.childCtx);
    if (err) return err;
    if (step.stop) {
      stopped = true;
      return {};
    }
    if (!known || !S_ISDIR(st.st_mode) || !step.enter) return {};
    Fd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> inside;
    if (!folder.valid() || !names(folder.get(), inside)) return failed(item, errno);
    for (const auto& n : inside) {
      if (base::Error e = entry(folder.get(), n, rel.empty() ? n : rel + "/" + n, child.get())) return e;
      if (stopped) return {};
    }
    return {};
  }
};

}  // namespace

base::Error walk(const Entry& start, int startCtx, const Visit& visit, const FolderFailure& failed) {
  Walker w{visit, failed};
  return w.entry(start.dir.get(), start.name, "", startCtx);
}

}  // namespace hostagent::fm
