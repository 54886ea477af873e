// Which certificate and key a mail or FTP service uses for a host name: the
// Let's Encrypt pair once one was issued, else the panel's own pair.
#pragma once

#include <string>
#include <utility>

namespace hostagent {

// Certificate file and key file.
std::pair<std::string, std::string> certPaths(const std::string& host);

}  // namespace hostagent
