/*
 * Turns apt's search output into a sorted list of PHP versions, and looks after what a version has
 * below /etc/php. availablePHP runs the search and parseAvailablePHP filters its text, with
 * versionLess giving both the lower bound and the order. pruneLeftovers clears a version's tree
 * through pruneInto, which calls itself for subfolders and gathers the remaining paths in one
 * shared list.
 */
#include "hosting/hostagent/php/php_packages.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/php/php_archive.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

double number(const std::string& v) { return std::strtod(v.c_str(), nullptr); }

// Walks dir without following a link: links whose target is gone are
// removed, other entries kept in kept, and dir itself removed when that
// leaves it empty.
void pruneInto(const std::string& dir, std::vector<std::string>& kept) {
  // With O_NOFOLLOW a link in place of dir makes the open fail, and nothing behind it is touched.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // From here the stream owns fd: closedir closes it, so it is closed by hand only when fdopendir
  // fails.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> folders;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // This looks at the entry itself. For a link the later call without the flag follows it and
    // fails when the target is gone; a link that still resolves is kept.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(dir + "/" + name);
    } else if (S_ISLNK(st.st_mode) && ::fstatat(fd, name.c_str(), &st, 0) != 0) {
      (void)::unlinkat(fd, name.c_str(), 0);
    } else {
      kept.push_back(dir + "/" + name);
    }
  }
  ::closedir(d);
  // Subfolders wait until the stream is closed, so one folder is open at a time however deep the
  // tree is. They must come before the rmdir, which succeeds only once they are gone.
  for (const auto& f : folders) pruneInto(f, kept);
  (void)::rmdir(dir.c_str());  // fails, as it should, while anything is left
}

}  // namespace

const std::vector<std::string>& phpPackages() {
  static const auto* list = new std::vector<std::string>{"fpm",  "cli", "common", "mysql", "curl",  "gd",     "mbstring",
                                                         "xml",  "zip", "intl",   "bcmath", "soap", "opcache"};
  return *list;
}

// Meant for one digit after the dot, as the apt search asks for: 8.10 would read as 8.1 and rank
// below 8.2.
bool versionLess(const std::string& a, const std::string& b) { return number(a) < number(b); }

std::vector<std::string> parseAvailablePHP(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(output, "\n")) {
    std::string v;
    if (!RE2::PartialMatch(line, patterns().aptFPMLine, &v) || versionLess(v, "7.4")) continue;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  std::sort(out.begin(), out.end(), versionLess);
  return out;
}

std::vector<std::string> availablePHP() {
  if (paths::DryRun()) {
    if (repoEnabled(phpArchive())) return {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4", "8.5"};
    return {"8.2"};
  }
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  // A failure is no answer either way: whatever came out is used.
  auto ran = base::RunProcess("apt-cache", {"search", "--names-only", "^php[0-9]\\.[0-9]-fpm$"}, opts);
  return parseAvailablePHP(ran.output);
}

std::vector<std::string> parsePackageNames(std::string_view output) { return base::Fields(output); }

std::vector<std::string> panelPools(const std::string& version) {
  std::vector<std::string> out;
  const std::string pattern = "/etc/php/" + version + "/fpm/pool.d/" + base::ProgramName + "-*.conf";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

std::vector<std::string> pruneLeftovers(const std::string& dir) {
  std::vector<std::string> kept;
  pruneInto(dir, kept);
  return kept;
}

}  // namespace hostagent
