#include "hosting/hostagent/ftp/account_rebind.h"

#include <unistd.h>

#include <fmt/format.h>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/ftp/account_mounts.h"
#include "hosting/hostagent/ftp/accounts.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

std::string openedPath(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Why an account's folder cannot be bound after the restore, for the hint.
std::string goneAfterRestore(const BoundFolder& b, const FolderNow& now) {
  switch (now.missing) {
    case FolderNow::Missing::gone: return b.folder + " gibt es nach der Wiederherstellung nicht mehr";
    case FolderNow::Missing::link: return now.where + " ist nach der Wiederherstellung eine Verknüpfung";
    default: return now.where + " ist nach der Wiederherstellung kein Ordner";
  }
}

base::Error rebindOne(agent::Writer* log, const nf::Dir& site, const BoundFolder& b) {
  // Opened from the site folder without following any link: the site user
  // makes them, and root must not bind what one points to. A folder the
  // restore left in place (a top-level entry the archive does not hold) is
  // still the one mounted, and stays so: its sessions keep running.
  const FolderNow now = openFolderNow(site, b.folder);
  if (now.err) return base::Error("Zugang " + b.account + ": " + now.err.text());
  auto bound = bindFolder(b.point, now.dir, b.folder);
  if (bound.err) return base::Error("Zugang " + b.account + ": " + bound.err.text());
  if (!now.dir.valid() && log) {
    log->write(fmt::format("Hinweis: Zugang {} ist an keinen Ordner gebunden – {}; nach dem Anlegen des Ordners "
                           "den Zugang neu speichern.\n",
                           b.account, goneAfterRestore(b, now)));
  }
  return {};
}

}  // namespace

std::vector<BoundFolder> boundBelow(std::string_view fstabText, const std::string& siteFolder) {
  const std::string site(base::TrimRight(siteFolder, "/"));
  std::vector<BoundFolder> out;
  if (site.empty()) return out;
  for (auto& m : accountMounts(fstabText)) {
    if (!m.source.starts_with(site + "/")) continue;
    out.push_back({std::move(m.account), m.source.substr(site.size() + 1), std::move(m.point)});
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
