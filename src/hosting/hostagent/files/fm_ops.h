// The operations of the file-manager helper. Each runs inside the helper
// process, as the site's user, on a path the dispatch has confined to the
// site; in and out are the helper's standard input and output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/times.h"
#include "hosting/hostagent/files/fm_paths.h"
#include "hosting/hostagent/files/fm_site.h"

namespace hostagent {

inline constexpr int64_t kReadLimit = 2LL << 20;             // the editor's files
inline constexpr int64_t kWriteLimit = 2LL << 30;            // one written file
inline constexpr uint64_t kTreeLimit = 10ULL << 30;          // copy and extract
inline constexpr uint64_t kDownloadLimit = 2ULL << 30;       // a download into the spool
// Entries an archive may unpack, folders it makes on the way included:
// each is an inode, and the archive that holds them can be tiny.
inline constexpr size_t kExtractEntries = 200000;
inline constexpr size_t kSearchHits = 300;
inline constexpr size_t kSearchVisits = 200000;

struct FMEntry {
  std::string Name;
  bool Dir = false;
  bool Link = false;
  int64_t Size = 0;
  std::string Mode;
  base::Time MTime;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &FMEntry::Name), json::field("dir", &FMEntry::Dir),
                      json::omitEmpty("link", &FMEntry::Link), json::field("size", &FMEntry::Size),
                      json::field("mode", &FMEntry::Mode), json::field("mtime", &FMEntry::MTime)};
  }
};

struct FMHit {
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;
  base::Time MTime;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("path", &FMHit::Path), json::field("dir", &FMHit::Dir),
                      json::field("size", &FMHit::Size), json::field("mtime", &FMHit::MTime)};
  }
};

struct FMSearch {
  std::vector<FMHit> Hits;
  bool Truncated = false;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("hits", &FMSearch::Hits), json::field("truncated", &FMSearch::Truncated)};
  }
};

// The three permission-digit form ("644") of a mode.
std::string modeText(mode_t mode);
base::Time fileTime(const struct timespec& ts);

namespace fm {

base::Error list(const Site& s, const FMPath& p, int out);
base::Error read(const Site& s, const FMPath& p, int out);
base::Error write(const Site& s, const FMPath& p, int in);
base::Error touch(const Site& s, const FMPath& p);
base::Error makeDir(const Site& s, const FMPath& p);
base::Error chmod(const Site& s, const FMPath& p, const std::string& arg);
base::Error chmodTree(const Site& s, const FMPath& p, mode_t dirMode, mode_t fileMode);
base::Error remove(const Site& s, const FMPath& p);
base::Error rename(const Site& s, const FMPath& p, const std::string& to);

base::Error copy(const Site& s, const FMPath& p, const std::string& to);
base::Error zip(const Site& s, const FMPath& p, const std::string& arg);
base::Error download(const Site& s, const FMPath& p, int out);
base::Error extract(const Site& s, const FMPath& p, size_t maxEntries = kExtractEntries);
base::Error search(const Site& s, const FMPath& p, const std::string& term, int out);

// The path of an archive entry inside folder, or "ungültiger Pfad im Archiv".
base::Result<std::string> safeJoin(const std::string& folder, const std::string& name);

}  // namespace fm
}  // namespace hostagent
