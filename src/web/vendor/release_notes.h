// The release notes built into the program: per edition one text per build
// level (<edition>/stand-<N>.md) and the planned features
// (<edition>/geplant.md, one per line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "web/embedded.h"

namespace web {

// One changelog entry: a level and its notes.
struct entry {
  int64_t Level = 0;
  std::string Text;  // the whole file without surrounding white space

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("level", &entry::Level), base::json::field("text", &entry::Text)};
  }
};

struct ReleaseNotes {
  std::vector<entry> Entries;        // highest level first
  std::vector<std::string> Planned;  // in file order, no empty lines
};

// The notes of one edition among the files.
ReleaseNotes releaseNotes(const std::vector<EmbeddedFile>& files, const std::string& edition);

// Generated at build time from src/web/vendor/notes.
const std::vector<EmbeddedFile>& ReleaseNoteFiles();

}  // namespace web
