// The manifest of an archive: written into it as "backup.json" (before the
// archive is closed: no size, duration or copy result) and beside it as the
// side file (final). It is also the item of the archive listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/times.h"
#include "hosting/hostagent/backup/left_out.h"

namespace hostagent {

struct BackupMeta {
  std::string file;
  std::string domain;
  base::Time created;
  int64_t size = 0;
  int64_t files = 0;
  std::optional<std::vector<std::string>> dbs;  // as requested; null when the request had none
  bool logs = false;
  int64_t seconds = 0;
  std::string version;
  std::string remote;  // "", "ok" or the copy's error
  std::string kind;    // "automatisch" or "manuell"
  std::string files_dir;  // "*" when the site folder is in the archive
  // What the folder part lacks: the first entries and their number; both
  // absent when nothing was left out, as in the manifests of earlier
  // versions.
  std::vector<LeftOutEntry> left_out;
  int64_t left_out_count = 0;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using M = BackupMeta;
    return std::tuple{json::field("file", &M::file),          json::field("domain", &M::domain),
                      json::field("created", &M::created),    json::field("size", &M::size),
                      json::field("files", &M::files),        json::field("dbs", &M::dbs),
                      json::field("logs", &M::logs),          json::field("seconds", &M::seconds),
                      json::field("version", &M::version),    json::omitEmpty("remote", &M::remote),
                      json::field("kind", &M::kind),          json::field("files_dir", &M::files_dir),
                      json::omitEmpty("left_out", &M::left_out), json::omitEmpty("left_out_count", &M::left_out_count)};
  }
};

// The manifest as the archive and its side file hold it: indented by one
// blank per level.
std::string metaJSON(const BackupMeta& meta);

// Writes the side file of the archive (mode 0600); failures are ignored,
// since the listing falls back to the archive itself.
void writeMeta(const std::string& archivePath, const BackupMeta& meta);

}  // namespace hostagent
