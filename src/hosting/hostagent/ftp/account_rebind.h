// The extra accounts of a site bound anew after its folders were replaced.
// A bind mount holds on to the folder it was made on, not to its name: once
// a restore has moved a live folder aside and put the restored one in its
// place, the account would go on seeing the folder set aside for root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"
#include "base/nofollow.h"

namespace hostagent {

// One account's mount of a folder below a site folder, as fstab lists it.
struct BoundFolder {
  std::string account;  // the login, from the mount point's home
  std::string folder;   // relative to the site folder, never empty
  std::string point;    // the mount point in the account's home
};

// The panel's lines of an fstab text whose folder lies strictly below
// siteFolder (a real path) and whose mount point lies in an account's home;
// an account of the whole site is left out, since the site folder itself
// stays where it is.
std::vector<BoundFolder> boundBelow(std::string_view fstabText, const std::string& siteFolder);

// Binds the site's accounts to what their folders are now, as listed in
// /etc/fstab (which stays as it is: its lines name the same paths). The old
// mounts go; where a folder is gone or no longer a real folder, the mount
// point stays empty and the log gets a hint. A mount that fails is
// returned, after the other accounts were handled. In test mode nothing is
// mounted.
base::Error rebindAccounts(agent::Writer* log, const base::nofollow::Dir& site);

}  // namespace hostagent
