// MariaDB databases of the hosted sites, each with one user of its own that
// holds every privilege on exactly that database and logs in only from
// localhost. The agent keeps no list: the panel's records live in the store
// of the web process, which sends the names with every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

// How long the safety dump of db.delete may run. The web side waits at most
// 10 minutes for the agent's reply; a drop after that could not be reported,
// and the panel would keep a record of a database that is gone. So a dump
// that is not done by then stops the deletion before anything is dropped.
inline constexpr std::chrono::minutes kDumpLimit{8};

// The checks of a password for a database user; the first failure.
base::Error checkDBPassword(const std::string& password);

base::Error createDatabase(const std::string& name, const std::string& user, const std::string& password);
// The archive path of the safety dump.
base::Result<std::string> deleteDatabase(const std::string& name, const std::string& user,
                                         std::chrono::milliseconds dumpLimit = kDumpLimit);
base::Error setDBPassword(const std::string& user, const std::string& password);
// Schema name → bytes of data and indexes; empty when the server is not there.
std::map<std::string, int64_t> dbSizes();

// Registers db.status, db.setup, db.create, db.delete, db.password and db.sizes.
void registerDBActions();

}  // namespace hostagent
