#include "hosting/hostagent/logstats/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/nofollow.h"
#include "base/text.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

// Every level of the walk holds a descriptor; a tree nested deeper than
// this is not measured below that depth.
constexpr size_t kMaxDepth = 64;

struct sums {
  int64_t bytes = 0;
  int64_t files = 0;
};

// Walks the folder open as fd (which it takes over) depth first; only
// entries that are folders or regular files by their own status count,
// and folders are entered through descriptors that refuse links.
void walk(int fd, sums& out) {
  struct level {
    DIR* dir;
  };
  std::vector<level> stack;
  DIR* top = ::fdopendir(fd);
  if (!top) {
    ::close(fd);
    return;
  }
  stack.push_back({top});
  while (!stack.empty()) {
    DIR* d = stack.back().dir;
    struct dirent* e = ::readdir(d);
    if (!e) {
      ::closedir(d);
      stack.pop_back();
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      out.bytes += static_cast<int64_t>(st.st_size);
      ++out.files;
    } else if (S_ISDIR(st.st_mode) && stack.size() < kMaxDepth) {
      const int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      DIR* sub = ::fdopendir(child);
      if (!sub) {
        ::close(child);
        continue;
      }
      stack.push_back({sub});
    }
  }
}

sums measureFolder(const nf::Dir& site, const char* name) {
  sums s;
  const int fd = ::openat(site.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) walk(fd, s);
  return s;
}

}  // namespace

int64_t treeBytes(int dirFd) {
  sums s;
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk(fd, s);
  return s.bytes;
}

Usage measureUsage(const std::string& domain) {
  Usage u;
  auto site = nf::OpenTrusted(base::CleanPath(paths::Join(paths::WWW(), domain)));
  if (!site.err) {
    const sums pub = measureFolder(site.value, "public");
    const sums logs = measureFolder(site.value, "logs");
    const sums tmp = measureFolder(site.value, "tmp");
    u.Public = pub.bytes;
    u.Logs = logs.bytes;
    u.Tmp = tmp.bytes;
    u.Files = pub.files + logs.files + tmp.files;
    u.Total = u.Public + u.Logs + u.Tmp;
  }
  u.At = base::Time::Now();
  return u;
}

}  // namespace hostagent
