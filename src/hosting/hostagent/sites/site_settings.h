// Per-site PHP and nginx settings: the typed PHP fields and own php.ini lines
// turned into pool lines, the process-starting functions that stay disabled,
// and the own nginx text with the pieces of the site file that depend on it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

struct DomainSpec;

// One typed PHP field as the front end shows it.
struct PHPSetting {
  std::string Key;
  std::string Label;
  std::string Kind;  // size, int, onoff or text
  std::string Default;
  std::string Hint;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("key", &PHPSetting::Key), json::field("label", &PHPSetting::Label),
                      json::field("kind", &PHPSetting::Kind), json::field("default", &PHPSetting::Default),
                      json::omitEmpty("hint", &PHPSetting::Hint)};
  }
};

// A process-starting PHP function that is disabled unless allowed.
struct ExecFunc {
  std::string Name;
  std::string Hint;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &ExecFunc::Name), json::field("hint", &ExecFunc::Hint)};
  }
};

// The typed fields (sent as php_fields) and the functions (exec_funcs).
const std::vector<PHPSetting>& phpFields();
const std::vector<ExecFunc>& execFuncs();

// "php_admin_value[<key>] = <value>" for the keys only the panel may
// override, "php_value[<key>] = <value>" for all others.
std::string poolLine(std::string_view key, std::string_view value);

// The site's own pool lines: the typed fields in key order, then the own
// php.ini lines in text order; the first error found.
base::Result<std::vector<std::string>> phpLines(const DomainSpec& spec);

// The value of disable_functions, or "" when nothing is to be disabled.
std::string disabledFuncs(const DomainSpec& spec);

// Checks the own nginx text that goes inside the site's server block.
base::Error ValidNginxExtra(std::string_view text);

// Four spaces before every line, carriage returns dropped, outer blanks trimmed.
std::string indent(std::string_view text);

// Whole megabytes of a php.ini size ("512M", "2G", "1536K", bytes).
int64_t sizeMB(std::string_view size);

// The nginx body limit: at least 64m, more when the upload fields ask for it.
std::string bodySize(const std::map<std::string, std::string>& phpSettings);

// Prepares the sets of admin and locked keys (start-up).
void prepareSiteSettings();

}  // namespace hostagent
