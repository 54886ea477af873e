// The spool and cache folders of the data directory and handing their files
// to the panel's own system user. The web process (that user) can write
// these folders, so root works in them through descriptors only: a link
// that user planted is never followed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/nofollow.h"
#include "base/error.h"

namespace hostagent {

// <PANEL_DATA or /var/lib/kovra>/<name>; nothing is created.
std::string fmDir(const std::string& name);

// Opens (with create: makes, mode 0750, and hands to the panel user) the
// folder name of the data directory; a link in its place is refused.
base::Result<base::nofollow::Dir> openSpool(const std::string& name, bool create);

// The panel's system user (the program's name) and its primary group;
// nothing when there is no such user.
struct PanelIDs {
  uid_t uid;
  gid_t gid;
};
std::optional<PanelIDs> panelUser();

// Hands what fd refers to to the panel user. Errors, an unknown user
// included, are ignored: the web side then simply cannot open the file.
void panelOwn(int fd);
// The same for a path; a link at the path is left alone rather than
// followed (its target could be anything).
void panelOwn(const std::string& path);

// Whether root may take a spool file with this owner as the web process's
// own: the panel user, root or (test mode) the agent's own user.
bool trustedSpoolOwner(uid_t owner);

// 24 lower-case hexadecimal characters from 12 random bytes.
std::string spoolToken();
// Exactly 24 lower-case hexadecimal characters.
bool validToken(std::string_view token);

}  // namespace hostagent
