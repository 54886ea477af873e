#include "hosting/hostagent/ftp/account_rebind.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/ftp/accounts.h"
#include "hosting/hostagent/ftp/fstab.h"
#include "hosting/hostagent/ftp/login_rules.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

// Mounts stacked on one point are taken off one at a time; past this many
// something keeps mounting there, and the restore says so.
constexpr int kMaxStackedMounts = 64;

bool plainRelative(const std::string& rel) {
  if (rel.empty()) return false;
  for (const auto& part : base::Split(rel, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::string openedPath(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// An account's folder as it is now: opened from the site folder without
// following any link (the site user makes them, and root must not bind
// what one points to), or the reason it cannot be bound.
struct FolderNow {
  nf::Dir dir;
  std::string gone;  // why there is nothing to bind, for the hint
  base::Error err;   // the folder could not be looked at
};

FolderNow openFolderNow(const nf::Dir& site, const std::string& folder) {
  FolderNow out;
  auto start = nf::OpenBelow(site, "");
  if (start.err) {
    out.err = start.err;
    return out;
  }
  nf::Dir current = std::move(start.value);
  std::string walked;
  for (const auto& name : base::Split(folder, "/")) {
    walked += (walked.empty() ? "" : "/") + name;
    auto child = nf::OpenBelow(current, name);
    if (!child.err) {
      current = std::move(child.value);
      continue;
    }
    struct stat st;
    if (::fstatat(current.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        out.gone = folder + " gibt es nach der Wiederherstellung nicht mehr";
      } else {
        out.err = child.err;
      }
    } else if (S_ISLNK(st.st_mode)) {
      out.gone = walked + " ist nach der Wiederherstellung eine Verknüpfung";
    } else if (!S_ISDIR(st.st_mode)) {
      out.gone = walked + " ist nach der Wiederherstellung kein Ordner";
    } else {
      out.err = child.err;
    }
    return out;
  }
  out.dir = std::move(current);
  return out;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

base::Error rebindOne(agent::Writer* log, const nf::Dir& site, const BoundFolder& b) {
  FolderNow now = openFolderNow(site, b.folder);
  if (now.err) return base::Error("Zugang " + b.account + ": " + now.err.text());
  // A folder the restore left in place (a top-level entry the archive does
  // not hold) is still the one mounted: its sessions keep running.
  struct stat want, shown;
  if (now.dir.valid() && ::fstat(now.dir.fd(), &want) == 0 && ::stat(b.point.c_str(), &shown) == 0 &&
      sameFile(want, shown)) {
    return {};
  }
  // Detached, not unmounted: a running session may still be in the old
  // folder and must not keep the mount from going.
  for (int i = 0;; ++i) {
    if (i == kMaxStackedMounts) {
      return base::Error(fmt::format("Zugang {}: unter {} wird immer wieder eingehängt", b.account, b.point));
    }
    if (::umount2(b.point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) continue;
    if (errno == EINVAL) break;  // no mount left there
    return base::Error(fmt::format("Zugang {}: umount {}: {}", b.account, b.point, std::strerror(errno)));
  }
  if (!now.dir.valid()) {
    if (log) {
      log->write(fmt::format("Hinweis: Zugang {} ist an keinen Ordner gebunden – {}; nach dem Anlegen des Ordners "
                             "den Zugang neu speichern.\n",
                             b.account, now.gone));
    }
    return {};
  }
  // By descriptor, as when the account was saved: what was checked is what
  // gets mounted.
  const std::string source = "/proc/self/fd/" + std::to_string(now.dir.fd());
  if (::mount(source.c_str(), b.point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return base::Error(
        fmt::format("Zugang {}: mount --bind {} {}: {}", b.account, b.folder, b.point, std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::vector<BoundFolder> boundBelow(std::string_view fstabText, const std::string& siteFolder) {
  const std::string site(base::TrimRight(siteFolder, "/"));
  const std::string homes = accountHomes() + "/";
  std::vector<BoundFolder> out;
  for (auto& m : fstabMounts(fstabText)) {
    if (site.empty() || !m.source.starts_with(site + "/") || !m.point.starts_with(homes)) continue;
    std::string folder = m.source.substr(site.size() + 1);
    // Mount points lie one level inside an account's home, and nowhere else
    // is anything detached or mounted.
    const std::vector<std::string> parts = base::Split(std::string_view(m.point).substr(homes.size()), "/");
    if (!plainRelative(folder) || parts.size() != 2 || !ValidAccountName(parts[0]) || !plainRelative(parts[1])) {
      continue;
    }
    out.push_back({parts[0], std::move(folder), std::move(m.point)});
  }
  return out;
}

base::Error rebindAccounts(agent::Writer* log, const nf::Dir& site) {
  if (paths::DryRun()) return {};
  std::lock_guard<std::mutex> lock(accountLock());
  // The lines name the real path, as the account's folder was resolved.
  const std::string real = openedPath(site.fd());
  if (real.empty()) return base::Error("FTP-Zugänge nicht neu eingehängt: Ordner der Website nicht auffindbar");
  // No fstab, no account mounts. One that is there but cannot be read is an
  // error: its accounts would stay on the folders set aside.
  if (!base::FileExists("/etc/fstab")) return {};
  auto text = base::ReadFile("/etc/fstab");
  if (text.err) return base::Error("FTP-Zugänge nicht neu eingehängt: " + text.err.text());
  std::vector<std::string> failed;
  for (const auto& b : boundBelow(text.value, real)) {
    if (base::Error e = rebindOne(log, site, b)) failed.push_back(e.text());
  }
  if (failed.empty()) return {};
  return base::Error(base::Join(failed, "; "));
}

}  // namespace hostagent
