#include "hosting/hostagent/logstats/disk_usage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/nofollow.h"
#include "base/text.h"
#include "base/tree_walk.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

struct sums {
  int64_t bytes = 0;
  int64_t files = 0;
};

// Only entries that are regular files by their own status count; folders
// are entered at any depth, never through a link.
class sumWalk : public base::tree::Visitor {
 public:
  sums out;
  base::Error visit(const base::tree::Entry& e, base::tree::Step&) override {
    if (e.st && S_ISREG(e.st->st_mode)) {
      out.bytes += static_cast<int64_t>(e.st->st_size);
      ++out.files;
    }
    return {};
  }
};

sums measure(int dir, const std::string& name) {
  sumWalk w;
  (void)base::tree::Walk(dir, name, w, {.paths = false, .sorted = false});
  return w.out;
}

sums measureFolder(const nf::Dir& site, const char* name) {
  struct stat st;
  // A link in place of the folder counts nothing.
  if (::fstatat(site.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return {};
  return measure(site.fd(), name);
}

}  // namespace

int64_t treeBytes(int dirFd) {
  return measure(dirFd, ".").bytes;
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
