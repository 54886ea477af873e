// The bind mount of an extra account: which of the fstab's lines are one,
// what stands at its folder now, and the mount point made to show that
// folder. Root never mounts a folder by a path the site user can change
// (mount(8) would follow every link on it): the folder is opened one
// component at a time without following links, and what was opened is
// bound through its descriptor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nofollow.h"

namespace hostagent {

// One of the panel's fstab lines that is an account's mount.
struct AccountMount {
  std::string account;  // the login, from the mount point's home
  std::string source;   // the folder, an absolute path
  std::string point;    // the mount point in the account's home
};

// The panel's lines of an fstab text, in their order, whose folder is an
// absolute path without empty, "." or ".." components and whose mount
// point lies one level inside the home of a valid account name: nowhere
// else is anything detached or mounted.
std::vector<AccountMount> accountMounts(std::string_view fstabText);

// What stands at an account's folder now.
struct FolderNow {
  base::nofollow::Dir dir;  // the folder itself, when there is one
  // Why there is none: the path walked so far and what stands there.
  enum class Missing { no, gone, link, notFolder } missing = Missing::no;
  std::string where;
  base::Error err;  // the folder could not be looked at
};

// Opens rel (slash-separated, plain components) below from, refusing
// every link on the way.
FolderNow openFolderNow(const base::nofollow::Dir& from, const std::string& rel);

// What bindFolder did.
enum class Binding { kept, bound, emptied };

// Makes point show folder, or nothing when folder is not valid. A mount
// that shows it already stays (a running session keeps working); any other
// is detached first, not unmounted, so that a session still in it does not
// keep it from going. shown names the folder in the error.
base::Result<Binding> bindFolder(const std::string& point, const base::nofollow::Dir& folder,
                                 const std::string& shown);

}  // namespace hostagent
