// The database stack as a whole: its status, and the one setup job that
// installs MariaDB and the PHP modules, installs or updates phpMyAdmin and
// serves it from a PHP-FPM pool and an nginx site of its own over TLS on
// port 8444.
#pragma once

#include <string>
#include <tuple>

#include "agent/runner.h"
#include "base/error.h"
#include "base/json.h"

namespace hostagent {

inline constexpr int kPMAPort = 8444;

struct DBStatus {
  bool Installed = false;  // the server program is there
  bool Running = false;
  std::string Version;
  bool PMA = false;
  std::string PMAVersion;
  std::string PMALatest;  // a newer release, when there is one
  int64_t Port = kPMAPort;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("installed", &DBStatus::Installed), json::field("running", &DBStatus::Running),
                      json::field("version", &DBStatus::Version),     json::field("pma", &DBStatus::PMA),
                      json::field("pma_version", &DBStatus::PMAVersion),
                      json::omitEmpty("pma_latest", &DBStatus::PMALatest), json::field("port", &DBStatus::Port)};
  }
};

// Never fails: what cannot be read counts as absent.
DBStatus dbStatus();

// The generated PHP-FPM pool and nginx site of phpMyAdmin.
std::string pmaPool(const std::string& dir);
std::string pmaSite(const std::string& etc, const std::string& dir, int port);
std::string pmaPoolPath(const std::string& phpVersion);
std::string pmaSitePath();
std::string pmaSiteLink();

// Removes what an older Adminer setup left, when its site is enabled.
void removeAdminer(agent::Writer& log);

// Writes the pool for the newest PHP version and the site, tests both with
// the servers' own checks (taking back what they refuse) and reloads.
base::Error applyPMAWeb(agent::Writer& log, const std::string& phpVersion);

// The body of the db.setup job.
base::Result<DBStatus> setupDBServer(agent::Writer& log);

// Registers db.status and db.setup.
void registerDBServerActions();

}  // namespace hostagent
