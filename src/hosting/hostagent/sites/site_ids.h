// The numeric ids of the system users and groups that sites, their FTP
// accounts, cron jobs and restores hand files to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace hostagent {

struct Ids {
  uid_t uid;
  gid_t gid;
};

// The user's ids (its primary group) and, when asked for, its home; none
// for a user that does not exist or cannot be read.
std::optional<Ids> lookupUser(const std::string& name, std::string* home = nullptr);

std::optional<gid_t> lookupGroup(const std::string& name);

}  // namespace hostagent
