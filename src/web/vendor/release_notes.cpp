// GET /api/changelog: the release notes of the running edition, newest
// first, with the planned features.
#include "web/vendor/release_notes.h"

#include <algorithm>
#include <charconv>

#include "base/identity.h"
#include "base/text.h"
#include "web/helpers.h"
#include "web/server.h"

namespace web {
namespace {

namespace json = base::json;

// Current is filled from the build level and Version from the build version; the two lists are
// moved in from releaseNotes.
struct ChangelogReply {
  std::string Current;
  std::string Version;
  std::vector<entry> Entries;
  std::vector<std::string> Planned;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("current", &ChangelogReply::Current),
                      json::field("version", &ChangelogReply::Version),
                      json::field("entries", &ChangelogReply::Entries),
                      json::field("planned", &ChangelogReply::Planned)};
  }
};

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Picks one edition's files out of the embedded set by name alone. A name that does not fit is
// skipped without an error, so an edition with no files yields two empty lists.
ReleaseNotes releaseNotes(const std::vector<EmbeddedFile>& files, const std::string& edition) {
  ReleaseNotes notes;
  const std::string prefix = edition + "/stand-";
  constexpr std::string_view suffix = ".md";
  for (const auto& f : files) {
    std::string_view name = f.name;
    // The length test keeps prefix and suffix from overlapping and the subtraction for number from
    // wrapping. For edition "x", "x/stand-12.md" has 13 characters, less 8 and 3, which leaves the
    // 2 of "12".
    if (!startsWith(name, prefix) || name.size() < prefix.size() + suffix.size() ||
        name.substr(name.size() - suffix.size()) != suffix) {
      continue;
    }
    const std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    int64_t level = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), level);
    // The whole text must be a number that fits: "12a" stops before its end, and too large a value
    // sets ec.
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) continue;
    notes.Entries.push_back({level, std::string(base::TrimSpace(f.content))});
  }
  // Highest level first; files with equal levels, such as "7" and "07", keep their order in the
  // embedded set.
  std::stable_sort(notes.Entries.begin(), notes.Entries.end(),
                   [](const entry& a, const entry& b) { return a.Level > b.Level; });
  const std::string planned = edition + "/geplant.md";
  for (const auto& f : files) {
    if (f.name != planned) continue;
    for (const auto& line : base::Split(f.content, "\n")) {
      // Each line that is not blank becomes one planned feature, in file order.
      std::string_view text = base::TrimSpace(line);
      if (!text.empty()) notes.Planned.emplace_back(text);
    }
  }
  return notes;
}

void Server::changelog(Request&, Response& w) {
  ReleaseNotes notes = releaseNotes(ReleaseNoteFiles(), base::Edition());
  writeJSON(w, 200,
            ChangelogReply{base::BuildLevel, base::BuildVersion, std::move(notes.Entries), std::move(notes.Planned)});
}

}  // namespace web
