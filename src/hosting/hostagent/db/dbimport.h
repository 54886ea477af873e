// db.import: an SQL dump of up to 5 GB streamed into a panel database as a
// cancellable job, through the MariaDB client under a temporary account that
// reaches only the target database.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "agent/runner.h"
#include "base/error.h"
#include "base/json.h"

namespace hostagent {

inline constexpr int64_t kImportLimit = int64_t{5} << 30;

struct ImportRequest {
  std::string Name, Source, Tmp, File, Domain, Path;
  bool Drop = false, Clean = false;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &ImportRequest::Name),     json::field("source", &ImportRequest::Source),
                      json::field("tmp", &ImportRequest::Tmp),       json::field("file", &ImportRequest::File),
                      json::field("domain", &ImportRequest::Domain), json::field("path", &ImportRequest::Path),
                      json::field("drop", &ImportRequest::Drop),     json::field("clean", &ImportRequest::Clean)};
  }
};

// The job body; the result is {"bytes": <bytes read>}.
base::Result<base::json::Raw> dbImport(std::stop_token stop, agent::Writer& log, const ImportRequest& req);

// The progress bar's percentage (never 100 before the end) and its detail
// with the remaining time once 3 seconds have passed.
int importPercent(int64_t read, int64_t size);
std::string importDetail(int64_t read, int64_t size, double seconds);

// Drops every table and view of the database, views first, with foreign-key
// checks off.
base::Error dropAllTables(const std::string& name);

// A value of `mariadb --batch` as it was stored (backslash, tab, line feed
// and NUL come escaped).
std::string unescapeBatch(std::string_view value);

// Registers db.import.
void registerImportAction();

}  // namespace hostagent
