// Server-wide settings of MariaDB and PHP: the typed rows the panel offers
// with their value checks, and the panel's own snippet file in which they
// are kept (never the distribution's main files). A snippet holds a header,
// one "key = value" line per filled-in row and, after a marker line, the
// administrator's own lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

struct Setting {
  std::string Key;    // the directive as written into the snippet
  std::string Label;  // the form's label and the subject of every check message
  std::string Hint;
  std::string Kind;  // int, size, text, onoff or choice
  int64_t Min = 0;
  int64_t Max = 0;
  std::vector<std::string> Choices;
  std::string Default;  // the server's own default: shown, never written

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using S = Setting;
    return std::tuple{json::field("key", &S::Key),         json::field("label", &S::Label),
                      json::field("hint", &S::Hint),       json::field("kind", &S::Kind),
                      json::omitEmpty("min", &S::Min),     json::omitEmpty("max", &S::Max),
                      json::omitEmpty("choices", &S::Choices), json::field("default", &S::Default)};
  }

  // The value is already trimmed; the error names the row by its label.
  base::Error check(std::string_view value) const;
};

// The rows of the MariaDB form and of the PHP form, in their order.
const std::vector<Setting>& dbSettings();
const std::vector<Setting>& phpConfSettings();

// Whether an own line may not set this key (as written).
using KeyDenied = std::function<bool(std::string_view key)>;

// Own lines: comments, blank lines and "name = value" directives only.
base::Error validExtraLines(std::string_view text, const KeyDenied& denied);

// What makes one kind of snippet file.
struct SnippetFormat {
  std::vector<std::string> header;  // lines before the settings
  const std::vector<Setting>* table = nullptr;
  std::string marker;  // the line before the own lines
  KeyDenied denied;
  // How a checked value is written.
  std::function<std::string(const Setting&, std::string_view value)> written;
};

// The snippet's text from submitted values and own lines; the first error,
// before anything is written.
base::Result<std::string> buildSnippet(const std::map<std::string, std::string>& values, std::string_view extra,
                                       const SnippetFormat& format);

struct SnippetContent {
  std::map<std::string, std::string> values;
  std::string extra;
};

// What a snippet holds; a missing or unreadable file holds nothing.
SnippetContent readSnippet(const std::string& path);

}  // namespace hostagent
