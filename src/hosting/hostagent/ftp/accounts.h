// Extra FTP and SFTP logins of a site ("f_…"): Linux users that share the
// site user's ids, each locked into a root-owned home under /srv/kovra-ftp
// in which one folder of the site is bind-mounted (listed in fstab, and
// bound again at every start of the agent).
#pragma once

#include <mutex>
#include <string>
#include <tuple>

#include "base/nofollow.h"
#include "agent/runner.h"
#include "base/error.h"
#include "base/json.h"

namespace hostagent {

// The request of ftp.account.
struct FTPAccount {
  std::string Domain;
  std::string Name;
  std::string Folder;    // relative to the site folder; empty = all of it
  std::string Password;  // empty = unchanged
  bool SFTP = false;
  bool FTP = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("domain", &FTPAccount::Domain),     json::field("name", &FTPAccount::Name),
                      json::field("folder", &FTPAccount::Folder),     json::omitEmpty("password", &FTPAccount::Password),
                      json::field("sftp", &FTPAccount::SFTP),         json::field("ftp", &FTPAccount::FTP)};
  }
};

// Held by every change of an account's user, home, mount or fstab line:
// two saves of one login must not both add it, and a restore that binds a
// site's accounts anew must not meet a save that moves one.
std::mutex& accountLock();

// /srv/kovra-ftp: the homes of the accounts.
std::string accountHomes();

// A folder of a site as it was checked: its resolved path and a descriptor
// of exactly that folder (absent in test mode), on which the mount is made,
// so that nothing can be swapped between the check and the mount.
struct CheckedFolder {
  std::string Path;
  base::nofollow::Dir Handle;
};

// Checks the folder's text, creates it when missing and resolves it; it
// must lie inside the site folder. An empty folder is the site folder.
base::Result<CheckedFolder> folderPath(const std::string& domain, const std::string& folder);

// Creates the missing components of folder below the site folder as the
// site user's (group www-data, mode 2750), through descriptors only: links
// on the way must stay inside the site, and nothing is ever chowned by path.
base::Error createFolder(const std::string& domain, const std::string& siteFolder, const std::string& folder);

// Creates or changes one account; the log gets the commands and their output.
base::Error accountSet(agent::Writer& log, const FTPAccount& account);
// Removes one account: its sessions, mounts, fstab lines, home, allow-list
// entry and Linux user. The site's files stay.
base::Error accountDelete(const std::string& name);

// Registers ftp.account and ftp.account.delete.
void registerAccountActions();

}  // namespace hostagent
