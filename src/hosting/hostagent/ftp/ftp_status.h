// Whether the FTPS server is there and running; its passive ports are fixed.
#pragma once

#include <cstdint>
#include <tuple>

#include "base/json.h"

namespace hostagent {

inline constexpr int64_t kFTPPassiveMin = 40000;
inline constexpr int64_t kFTPPassiveMax = 40100;

struct FTPStatus {
  bool Installed = false;  // /usr/sbin/vsftpd exists
  bool Active = false;
  int64_t PassiveMin = kFTPPassiveMin;
  int64_t PassiveMax = kFTPPassiveMax;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("installed", &FTPStatus::Installed), json::field("active", &FTPStatus::Active),
                      json::field("passive_min", &FTPStatus::PassiveMin),
                      json::field("passive_max", &FTPStatus::PassiveMax)};
  }
};

FTPStatus ftpStatus();

}  // namespace hostagent
