/*
 * Reads account folders out of fstab text, opens a folder step by step, and brings a mount point
 * in line with an opened folder. openFolderNow() yields a descriptor or the reason there is none,
 * and bindFolder() takes such a descriptor, where an invalid one means that nothing should be
 * mounted. Working by descriptor keeps the opened folder and the mounted one the same.
 */
#include "hosting/hostagent/ftp/account_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/text.h"
#include "hosting/hostagent/ftp/accounts.h"
#include "hosting/hostagent/ftp/fstab.h"
#include "hosting/hostagent/ftp/login_rules.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

// Mounts stacked on one point are taken off one at a time; past this many
// something keeps mounting there.
constexpr int kMaxStackedMounts = 64;

bool plainComponents(std::string_view rel) {
  if (rel.empty()) return false;
  for (const auto& part : base::Split(rel, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::vector<AccountMount> accountMounts(std::string_view fstabText) {
  const std::string homes = accountHomes() + "/";
  std::vector<AccountMount> out;
  for (auto& m : fstabMounts(fstabText)) {
    // The source must be an absolute path without empty, "." or ".." parts; "/" alone fails too,
    // since nothing is left after its slash.
    if (!m.source.starts_with("/") || !plainComponents(std::string_view(m.source).substr(1)) ||
        !m.point.starts_with(homes)) {
      continue;
    }
    // Exactly an account and one folder below the homes: "anna/www" gives two parts and is kept,
    // while "anna" or "anna/www/x" is skipped.
    const std::vector<std::string> parts = base::Split(std::string_view(m.point).substr(homes.size()), "/");
    if (parts.size() != 2 || !ValidAccountName(parts[0]) || !plainComponents(parts[1])) continue;
    out.push_back({parts[0], std::move(m.source), std::move(m.point)});
  }
  return out;
}

// Goes down one name at a time, so a failure can be tied to its place: if "b" is absent in
// "a/b/c", where is "a/b" and missing is gone. err is set instead when the reason is none of the
// expected ones.
FolderNow openFolderNow(const nf::Dir& from, const std::string& rel) {
  FolderNow out;
  auto start = nf::OpenBelow(from, "");
  if (start.err) {
    out.err = start.err;
    return out;
  }
  nf::Dir current = std::move(start.value);
  for (const auto& name : base::Split(rel, "/")) {
    out.where += (out.where.empty() ? "" : "/") + name;
    auto child = nf::OpenBelow(current, name);
    if (!child.err) {
      current = std::move(child.value);
      continue;
    }
    struct stat st;
    if (::fstatat(current.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        out.missing = FolderNow::Missing::gone;
      } else {
        out.err = child.err;
      }
    } else if (S_ISLNK(st.st_mode)) {
      out.missing = FolderNow::Missing::link;
    } else if (!S_ISDIR(st.st_mode)) {
      out.missing = FolderNow::Missing::notFolder;
    } else {
      // It is a folder, yet it could not be opened, so the error of the open itself is reported.
      out.err = child.err;
    }
    return out;
  }
  out.dir = std::move(current);
  return out;
}

base::Result<Binding> bindFolder(const std::string& point, const nf::Dir& folder, const std::string& shown) {
  struct stat want, now;
  // stat on the point sees the topmost mount. If that is already the wanted folder, nothing is
  // touched.
  if (folder.valid() && ::fstat(folder.fd(), &want) == 0 && ::stat(point.c_str(), &now) == 0 && sameFile(want, now)) {
    return Binding::kept;
  }
  bool detached = false;
  // Ends when umount2 reports EINVAL. After 64 successful detaches i is 64 and the function gives
  // up, so a point that keeps being mounted cannot hold it forever.
  for (int i = 0;; ++i) {
    if (i == kMaxStackedMounts) return base::Error(fmt::format("unter {} wird immer wieder eingehängt", point));
    // MNT_DETACH works while files below the point are still in use, and UMOUNT_NOFOLLOW refuses
    // to go through a link at the point.
    if (::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
      detached = true;
      continue;
    }
    if (errno == EINVAL) break;  // no mount left there
    return base::Error(fmt::format("umount {}: {}", point, std::strerror(errno)));
  }
  if (!folder.valid()) return detached ? Binding::emptied : Binding::kept;
  // By descriptor: what was opened is what gets mounted, whatever the path
  // names by now.
  const std::string source = "/proc/self/fd/" + std::to_string(folder.fd());
  // MS_BIND without MS_REC mounts this folder alone; file systems mounted below it do not come
  // along. On failure the point stays without its earlier mounts.
  if (::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return base::Error(fmt::format("mount --bind {} {}: {}", shown, point, std::strerror(errno)));
  }
  return Binding::bound;
}

}  // namespace hostagent
