// The server-wide MariaDB settings: the panel's snippet in
// mariadb.conf.d, a few live figures of the running server, and the change
// job that restarts MariaDB and puts the previous file back when MariaDB
// does not come up with the new one.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

// /etc/mysql/mariadb.conf.d/90-kovra.cnf
std::string dbSnippetPath();

// Whether an own line may not set the key. MariaDB reads "-" and "_" alike
// and any case, takes the modifiers loose-, maximum-, skip-, enable- and
// disable- before an option that is not itself named so (skip-grant-tables
// is an option of its own), and accepts an unambiguous beginning of an
// option's name: the key is denied when any option it can set is.
bool dbKeyDenied(std::string_view key);

// Name and value of every "name<TAB>value" line of the client's output.
std::map<std::string, std::string> parseLive(std::string_view output);
// Figures of the running server; empty when it cannot be asked.
std::map<std::string, std::string> dbLive();

// The snippet's text or the first error.
base::Result<std::string> dbBuild(const std::map<std::string, std::string>& values, std::string_view extra);

// Writes the snippet, restarts MariaDB and goes back to the previous file
// when it does not start.
base::Error dbSet(agent::Writer& log, const std::string& text);

// Registers dbserver.get and dbserver.set.
void registerMariaDBSettingActions();

}  // namespace hostagent
