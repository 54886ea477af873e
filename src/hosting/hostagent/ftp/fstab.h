// The bind mounts of the extra accounts in /etc/fstab. The panel's lines
// end with the tag "# kovra-ftp" and say "noauto": they record which folder
// an account is bound to, but nothing mounts them by path (mount -a at boot
// would follow every link on it, and the folders below a site are the site
// user's); the agent binds them at its start, by descriptor.
// A path is written as fstab(5) reads it back: blank, tab, line feed and
// backslash as octal escapes; a path with a line feed is refused outright,
// since a single one would let a folder name add a mount line of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hostagent {

// "# kovra-ftp"
std::string fstabTag();

// \040, \011, \012 and \134 in place of blank, tab, line feed and backslash.
std::string fstabEscape(std::string_view path);

// A field as mount reads it back: a backslash and three octal digits stand
// for that byte; any other backslash stays as it is.
std::string fstabUnescape(std::string_view field);

// "<source> <mount point> none bind,noauto,nofail 0 0 # kovra-ftp"; refuses
// paths with a line feed.
base::Result<std::string> fstabLine(const std::string& source, const std::string& mountPoint);

// The text of an fstab without the tagged lines of one home (their mount
// point is the home or below it), with line appended when it is not empty.
std::string fstabWithout(std::string_view text, const std::string& home, const std::string& line);

// One of the panel's bind mounts as fstab lists it, paths unescaped.
struct FstabMount {
  std::string source;
  std::string point;
};
// The tagged lines of an fstab text, in their order.
std::vector<FstabMount> fstabMounts(std::string_view text);

// The text with the panel's lines of earlier builds, which mount -a took
// up at boot, in this build's form: "noauto" added to their options, all
// else as it was. Lines already in that form, commented-out lines and
// everyone else's lines stay exactly as they are.
std::string fstabUpgraded(std::string_view text);

// Rewrites /etc/fstab that way. A file that cannot be read is left alone.
base::Error setFstab(const std::string& home, const std::string& line);
// The same on another file.
base::Error setFstabAt(const std::string& fstab, const std::string& home, const std::string& line);
// Brings /etc/fstab's lines of earlier builds to this form; the file is
// written only when that changes it, and one that cannot be read is left
// alone.
base::Error upgradeFstab();
base::Error upgradeFstabAt(const std::string& fstab);

}  // namespace hostagent
