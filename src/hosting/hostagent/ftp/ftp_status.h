// Whether the FTPS server is installed and running, and its fixed passive
// port range. Read by the FTP actions and by the list of ports the firewall
// must keep open; never fails.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace hostagent {

inline constexpr int64_t kFTPPassiveMin = 40000;
inline constexpr int64_t kFTPPassiveMax = 40100;

struct FTPStatus {
  bool Installed = false;  // /usr/sbin/vsftpd exists
  bool Active = false;     // systemctl is-active vsftpd
  int64_t PassiveMin = kFTPPassiveMin;
  int64_t PassiveMax = kFTPPassiveMax;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("installed", &FTPStatus::Installed), json::field("active", &FTPStatus::Active),
                      json::field("passive_min", &FTPStatus::PassiveMin),
                      json::field("passive_max", &FTPStatus::PassiveMax)};
  }
};

// The logins vsftpd lets in, one a line: <PANEL_ETC or /etc/kovra>/ftp-users.
std::string ftpUsersFile();

// In test mode both flags tell whether the allow-list exists.
FTPStatus ftpStatus();

}  // namespace hostagent
