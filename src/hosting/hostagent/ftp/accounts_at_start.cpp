/*
 * Binds the accounts' folders when the agent starts, under the account lock so that no save or
 * restore moves an account meanwhile. The fstab is upgraded first, then read, and the folder of
 * each account line is opened below / and bound by its descriptor. Failures go to the log, not to
 * the caller, and one account's failure does not stop the next.
 */
#include "hosting/hostagent/ftp/accounts_at_start.h"

#include <mutex>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/nofollow.h"
#include "hosting/hostagent/ftp/account_mounts.h"
#include "hosting/hostagent/ftp/accounts.h"
#include "hosting/hostagent/ftp/fstab.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// Reached only without an error and without a valid dir, so default stands for notFolder. The walk
// began at /, hence the slash put before where.
std::string whyNoFolder(const FolderNow& now) {
  const std::string where = "/" + now.where;
  switch (now.missing) {
    case FolderNow::Missing::gone: return where + " gibt es nicht";
    case FolderNow::Missing::link: return where + " ist eine Verknüpfung";
    default: return where + " ist kein Ordner";
  }
}

void bindAtStart(const base::nofollow::Dir& root, const AccountMount& m) {
  const FolderNow now = openFolderNow(root, m.source.substr(1));
  if (now.err) {
    base::Logf("FTP-Zugang {} nicht eingehängt: {}", m.account, now.err.text());
    return;
  }
  // Also called without a folder, so that an old mount is detached; a failed lookup has returned
  // above and leaves the mount as it is.
  auto bound = bindFolder(m.point, now.dir, m.source);
  if (bound.err) {
    base::Logf("FTP-Zugang {} nicht eingehängt: {}", m.account, bound.err.text());
  } else if (!now.dir.valid()) {
    base::Logf("FTP-Zugang {} ist an keinen Ordner gebunden – {}; nach dem Anlegen des Ordners den Zugang neu "
               "speichern.",
               m.account, whyNoFolder(now));
  } else if (bound.value == Binding::bound) {
    base::Logf("FTP-Zugang {}: {} eingehängt", m.account, m.source);
  }
}

}  // namespace

void bindAccountsAtStart() {
  if (paths::DryRun()) return;
  std::lock_guard<std::mutex> lock(accountLock());
  if (!base::FileExists("/etc/fstab")) return;  // no fstab, no accounts
  // First, so that the next boot mounts nothing whatever happens below.
  if (base::Error e = upgradeFstab()) base::Logf("FTP-Zugänge: /etc/fstab nicht umgeschrieben: {}", e.text());
  auto text = base::ReadFile("/etc/fstab");
  if (text.err) {
    base::Logf("FTP-Zugänge nicht eingehängt: {}", text.err.text());
    return;
  }
  auto root = base::nofollow::OpenTrusted("/");
  if (root.err) {
    base::Logf("FTP-Zugänge nicht eingehängt: {}", root.err.text());
    return;
  }
  for (const auto& m : accountMounts(text.value)) bindAtStart(root.value, m);
}

}  // namespace hostagent
