// What a backup leaves out of a site's folder (files whose data lies too
// thinly spread, folders nested too deep, links at the top level). The rest
// of the site is backed up and the job ends done, so what is missing is
// said where the administrator looks: the job's last line, the manifest
// and its side file, the record of the run over all sites. A site may
// leave out any number of entries; each of these names the first few and
// counts them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace hostagent {

struct LeftOutEntry {
  std::string path;    // below the site folder, cut to kLeftOutPathBytes
  std::string reason;  // why, in German

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("path", &LeftOutEntry::path), json::field("reason", &LeftOutEntry::reason)};
  }
  bool operator==(const LeftOutEntry&) const = default;
};

// The entries named in a manifest, and the bytes of a path kept there: a
// folder nested a thousand levels deep has a path of hundreds of
// kilobytes.
inline constexpr size_t kLeftOutNamed = 10;
inline constexpr size_t kLeftOutPathBytes = 160;

struct LeftOut {
  std::vector<LeftOutEntry> named;  // the first kLeftOutNamed
  int64_t count = 0;                // all of them

  void add(const std::string& path, std::string reason);
};

// The job's last line: "Hinweis: <n> Einträge nicht gesichert: <path>
// (<reason>), … und <m> weitere." ("" when nothing was left out).
std::string leftOutLine(const std::vector<LeftOutEntry>& named, int64_t count);

// The same, shorter, for the run over all sites: the first three paths
// without their reasons.
std::string leftOutSummary(const std::vector<LeftOutEntry>& named, int64_t count);

}  // namespace hostagent
