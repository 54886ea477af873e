// SQL dumps into a panel database: resumable chunked uploads spooled in
// <data>/imports, and the agent's import job on them or on a site's file.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "web/router.h"
#include "web/server.h"

namespace hostweb {

inline constexpr int64_t kImportMaxSize = int64_t{5} << 30;
inline constexpr int64_t kImportChunk = 16 << 20;

// The description of an upload, beside its data as <id>.json. Once its
// import runs, it also names the agent's job and the user who started it,
// so that a restarted web process still learns how the import ended; an
// import of a site's file has such a record of its own (with the site and
// no data).
struct ImportMeta {
  std::string DB, File;
  int64_t Size = 0;
  std::string Job, User, Site;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("db", &ImportMeta::DB), json::field("file", &ImportMeta::File),
                      json::field("size", &ImportMeta::Size), json::field("job", &ImportMeta::Job, json::OmitEmpty),
                      json::field("user", &ImportMeta::User, json::OmitEmpty),
                      json::field("site", &ImportMeta::Site, json::OmitEmpty)};
  }
};

// <data>/imports, made (mode 0750) when missing.
std::string importDir();
// Removes what lies in the import directory untouched for 24 hours; an
// upload counts as touched when its last chunk arrived.
void cleanupImports();
// Whether a file system with that many bytes free for unprivileged users
// holds an upload of size with room to spare.
bool roomForUpload(uint64_t available, int64_t size);
// .sql, .sql.gz, .gz or .zip, in any case.
bool validImportName(const std::string& name);
// The upload's description when the id is well-formed and it belongs to db.
bool loadMeta(const std::string& id, const std::string& db, ImportMeta& meta);

// At the start of the web process: the imports whose job a previous
// process was watching. An ended job is settled as its watcher would have
// (activity entry, record removed or kept for another attempt), a running
// one is watched again, and one the agent no longer knows counts as
// failed. A record whose job cannot be asked (no agent) stays for the next
// start.
void resumeImports(web::Server& s);

// POST /api/databases/{name}/import/… (start, chunk, finish, cancel, file).
void importRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
