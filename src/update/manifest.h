// manifest.json of an update package: what it holds and what it needs.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/times.h"

namespace update {

struct File {
  std::string Path;    // below payload/, with forward slashes
  std::string SHA256;  // 64 lower-case hex digits

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("path", &File::Path), json::field("sha256", &File::SHA256)};
  }
};

struct Manifest {
  std::string Name;
  std::string Type;  // "update" needs RequiresLevel installed; anything else needs no level
  std::string Version;
  int64_t Level = 0;
  int64_t RequiresLevel = 0;
  base::Time Created;
  std::string Notes;
  std::vector<File> Files;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &Manifest::Name),
                      json::field("type", &Manifest::Type),
                      json::field("version", &Manifest::Version),
                      json::field("level", &Manifest::Level),
                      json::field("requires_level", &Manifest::RequiresLevel),
                      json::field("created", &Manifest::Created),
                      json::field("notes", &Manifest::Notes),
                      json::field("files", &Manifest::Files, json::NullWhenEmpty)};
  }
};

}  // namespace update
