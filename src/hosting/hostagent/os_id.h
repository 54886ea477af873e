// Which distribution and release the server runs, from /etc/os-release:
// the PHP archive and the screenshot tool are chosen by it.
#pragma once

#include <string>

namespace hostagent {

inline constexpr const char* kOSRelease = "/etc/os-release";

struct OSID {
  std::string ID;        // "debian", "ubuntu", …
  std::string Codename;  // "bookworm", "noble", …
};

// ID and VERSION_CODENAME; a missing key or an unreadable file gives "".
OSID osID(const std::string& file = kOSRelease);

// PRETTY_NAME and the codename in brackets ("Debian GNU/Linux 12 (bookworm)
// (bookworm)"); without PRETTY_NAME the id, a blank and the codename.
std::string osName(const std::string& id, const std::string& codename, const std::string& file = kOSRelease);

}  // namespace hostagent
