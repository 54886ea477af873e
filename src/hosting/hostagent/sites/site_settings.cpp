/*
 * Turns a site's PHP and nginx settings into the text that goes into its pool and site files, and
 * checks them on the way. phpLines merges the typed fields with the own php.ini lines and lets
 * each key appear only once; ValidNginxExtra runs the own nginx text through two different brace
 * readers, and both have to accept it. newTplData in tpl_data.cpp collects the results, and it
 * uses the same indent as the check, so the text checked is the text written. The key sets and
 * lists are built once and shared by reference.
 */
#include "hosting/hostagent/sites/site_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/patterns.h"

namespace hostagent {
namespace {

// Counted in bytes, so an umlaut in UTF-8 takes two.
constexpr size_t kMaxNginxExtra = 16000;
constexpr size_t kMaxOwnValue = 500;
// The floor for bodySize; it also covers fields that are unset or "-1", for which sizeMB returns
// 0.
constexpr int64_t kMinBodyMB = 64;

struct KeySets {
  // Written as php_admin_value, which a script cannot change with ini_set. The transparent
  // comparator lets poolLine look up a string_view without a copy.
  std::set<std::string, std::less<>> admin = {
      "allow_url_fopen",        "allow_url_include",          "expose_php",
      "file_uploads",           "max_file_uploads",           "realpath_cache_size",
      "realpath_cache_ttl",     "opcache.enable",             "opcache.memory_consumption",
      "opcache.max_accelerated_files", "opcache.validate_timestamps", "opcache.revalidate_freq",
      "opcache.jit",            "opcache.jit_buffer_size",    "opcache.interned_strings_buffer"};
  // Refused in own php.ini lines. The pool template sets several of these itself, such as
  // open_basedir and error_log, and own lines come after them in the file, where a second value
  // could replace the panel's.
  std::set<std::string, std::less<>> locked = {
      "open_basedir", "disable_functions", "disable_classes", "sys_temp_dir", "upload_tmp_dir",
      "session.save_path", "error_log", "extension", "zend_extension", "extension_dir"};
};

const KeySets& keySets() {
  static const KeySets* sets = new KeySets();
  return *sets;
}

// A kind that is none of the three named ones is checked as text, so a mistyped kind in phpFields
// raises no error here.
const RE2& kindPattern(const std::string& kind) {
  const Patterns& p = patterns();
  if (kind == "int") return p.phpInt;
  if (kind == "size") return p.phpSize;
  if (kind == "onoff") return p.phpOnOff;
  return p.phpText;
}

// The pointer refers to the static list of phpFields and stays valid; null means the key is no
// typed field.
const PHPSetting* findField(const std::string& key) {
  for (const auto& f : phpFields()) {
    if (f.Key == key) return &f;
  }
  return nullptr;
}

std::string withoutCR(std::string_view text) { return base::ReplaceAll(text, "\r", ""); }

bool nginxSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Both readers share these texts, so the user sees the same message whichever of them refuses.
const char* const kCloseWithoutOpen = "nginx-Direktiven: schließende Klammer } ohne öffnende";
const char* const kUnbalanced = "nginx-Direktiven: Klammern { } sind nicht ausgeglichen";
const char* const kQuoteOpen = "nginx-Direktiven: Anführungszeichen nicht geschlossen";
const char* const kEscapedLineEnd = "nginx-Direktiven: \\ am Zeilenende ist nicht erlaubt";

// Braces, quotes and comments read the simple way: a quote or "#" anywhere
// outside quotes counts, and inside quotes a backslash escapes the next
// byte, so "a\\" ends where nginx ends it.
base::Error scanSimple(std::string_view text) {
  bool comment = false;
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (comment) {
      if (c == '\n') comment = false;
      continue;
    }
    if (quote) {
      if (c == '\\') {
        // Skips the escaped byte, so the second quote in "a\"b" does not end the string. A
        // backslash at the very end leaves the quote open, which is reported below.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\'': quote = c; break;
      case '#': comment = true; break;
      case '{': ++depth; break;
      case '}':
        // Refused at once and not by the final sum: "} server {" adds up to zero, yet its first
        // brace would close the block around it.
        if (--depth < 0) return base::Error(kCloseWithoutOpen);
        break;
      default: break;
    }
  }
  if (depth != 0) return base::Error(kUnbalanced);
  if (quote) return base::Error(kQuoteOpen);
  return {};
}

// Braces as nginx's own tokenizer counts them: quotes and "#" are special
// only where a token starts, a backslash escapes the next character (inside
// quotes too), "${" opens no block and "}" inside a token closes none. The
// simple reading alone can be fooled: "a'b; } server { … #'" looks like one
// quoted word to it, while nginx closes the site's server block and opens a
// server of its own. The text read is the one the site file holds, indented;
// a backslash before a line feed or at the very end is refused, since the
// indentation or the file's next line would follow it there.
base::Error scanAsNginx(std::string_view text) {
  // lastSpace means a token may start here, needSpace that a quoted token has just ended, escaped
  // that the last character was a backslash, and variable that it was a "$".
  bool lastSpace = true, needSpace = false, escaped = false, comment = false, variable = false;
  char quote = 0;
  int depth = 0;
  for (const char c : text) {
    if (comment) {
      if (c == '\n') comment = false;
      continue;
    }
    // Comes before the tests for braces and quotes, so an escaped one has no effect in or outside
    // quotes.
    if (escaped) {
      if (c == '\n') return base::Error(kEscapedLineEnd);
      escaped = false;
      continue;
    }
    if (needSpace) {
      needSpace = false;
      if (nginxSpace(c) || c == ';') {
        lastSpace = true;
        continue;
      }
      // A block may open directly after a quoted word, as in "a"{, without a blank between them.
      if (c == '{') {
        ++depth;
        lastSpace = true;
        continue;
      }
      // nginx refuses anything else right after a closing quote; reading on
      // as part of a word keeps the count on the safe side.
      lastSpace = false;
      continue;
    }
    // Only in this state do "}", "#" and quotes have their special meaning. In "a'b; }" the quote
    // lies inside a word, the ";" ends that word, and the "}" then takes the depth to -1 and is
    // refused.
    if (lastSpace) {
      if (nginxSpace(c) || c == ';') continue;
      switch (c) {
        case '{': ++depth; continue;
        case '}':
          if (--depth < 0) return base::Error(kCloseWithoutOpen);
          continue;
        case '#': comment = true; continue;
        case '\\': escaped = true; break;
        case '"':
        case '\'': quote = c; break;
        case '$': variable = true; break;
        default: break;
      }
      lastSpace = false;
      continue;
    }
    // Has to come before variable is cleared. In "${name}" this brace is skipped, and the closing
    // one lies inside the token, so the depth stays the same.
    if (c == '{' && variable) continue;
    variable = false;
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (c == '$') {
      variable = true;
      continue;
    }
    // Inside quotes a blank, ";" or brace is plain text; only the same kind of quote ends the
    // token.
    if (quote) {
      if (c == quote) {
        quote = 0;
        needSpace = true;
      }
      continue;
    }
    if (nginxSpace(c) || c == ';') {
      lastSpace = true;
    } else if (c == '{') {
      ++depth;
      lastSpace = true;
    }
  }
  // Tested first, because a trailing backslash would escape whatever the site file holds after
  // this text.
  if (escaped) return base::Error(kEscapedLineEnd);
  if (depth != 0) return base::Error(kUnbalanced);
  if (quote) return base::Error(kQuoteOpen);
  return {};
}

// The whole text has to be a number: "12x" and an empty text both give 0. from_chars ignores the
// locale, so the decimal separator is always a dot.
double parseDecimal(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

// Also the list of keys that phpLines accepts as typed fields. Default is not written to the pool:
// a field without a value produces no line.
const std::vector<PHPSetting>& phpFields() {
  static const std::vector<PHPSetting> fields = {
      {"memory_limit", "memory_limit", "size", "256M", "Speicher pro PHP-Aufruf, z. B. 256M, 512M, -1 = unbegrenzt"},
      {"upload_max_filesize", "upload_max_filesize", "size", "64M", "größte einzelne Upload-Datei"},
      {"post_max_size", "post_max_size", "size", "64M", "größte Formular-Übertragung (≥ upload_max_filesize)"},
      {"max_execution_time", "max_execution_time", "int", "60", "Sekunden"},
      {"max_input_time", "max_input_time", "int", "60", "Sekunden"},
      {"max_input_vars", "max_input_vars", "int", "3000", "Shops brauchen oft 5000 oder mehr"},
      {"display_errors", "display_errors", "onoff", "Off", "Fehler im Browser anzeigen – nur zum Entwickeln"},
      {"allow_url_fopen", "allow_url_fopen", "onoff", "On", ""},
      {"short_open_tag", "short_open_tag", "onoff", "Off", ""},
      {"date.timezone", "date.timezone", "text", "Europe/Berlin", ""},
      {"opcache.enable", "opcache.enable", "onoff", "On", "PHP-Beschleuniger"},
  };
  return fields;
}

// disabledFuncs keeps this order in its list and compares the names exactly with AllowFuncs.
const std::vector<ExecFunc>& execFuncs() {
  static const std::vector<ExecFunc>* funcs = new std::vector<ExecFunc>{
      {"exec", "Befehl ausführen (Shopware, Composer, Bildbearbeitung)"},
      {"proc_open", "Prozesse starten (Shopware, Symfony, Laravel)"},
      {"shell_exec", "Befehl in der Shell ausführen"},
      {"system", "Befehl ausführen und Ausgabe anzeigen"},
      {"passthru", "Befehl ausführen, Rohdaten ausgeben"},
      {"popen", "Pipe zu einem Prozess öffnen"},
  };
  return *funcs;
}

void prepareSiteSettings() {
  (void)keySets();
  (void)execFuncs();
}

// The value is appended as it is, so the caller has to check it first: a line feed in it would
// start a new line in the pool file.
std::string poolLine(std::string_view key, std::string_view value) {
  const bool admin = keySets().admin.count(key) > 0;
  std::string line = admin ? "php_admin_value[" : "php_value[";
  line.append(key).append("] = ").append(value);
  return line;
}

base::Result<std::vector<std::string>> phpLines(const DomainSpec& spec) {
  std::vector<std::string> lines;
  // Keys already written, by fields and by own lines, so that none is set twice.
  std::set<std::string, std::less<>> set;
  for (const auto& [key, raw] : spec.PHPSettings) {  // std::map: ascending text order
    const std::string_view value = base::TrimSpace(raw);
    // An empty field counts as not set: it gives no line, and its key stays free for an own
    // php.ini line.
    if (value.empty()) continue;
    const PHPSetting* field = findField(key);
    if (!field) return base::Error("unbekannte PHP-Einstellung " + base::Quote(key));
    if (!matches(kindPattern(field->Kind), value)) {
      return base::Error("ungültiger Wert für " + key + ": " + base::Quote(value));
    }
    lines.push_back(poolLine(key, value));
    set.insert(key);
  }
  const std::vector<std::string> own = base::Split(withoutCR(spec.PHPExtra), "\n");
  const RE2& linePattern = patterns().phpOwnLine;
  for (size_t i = 0; i < own.size(); ++i) {
    // Blank lines and comments count as well, so the number in an error is the line the user sees
    // in the input.
    const size_t number = i + 1;
    const std::string_view line = base::TrimSpace(own[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::string key, rest;
    if (!RE2::PartialMatch(line, linePattern, &key, &rest)) {
      return base::Errorf("php.ini-Zeile {} ist ungültig – Format: name = wert", number);
    }
    if (keySets().locked.count(key)) {
      return base::Errorf("php.ini-Zeile {}: {} wird vom Panel verwaltet und kann nicht geändert werden", number, key);
    }
    // Keys of earlier own lines are in the set too, so the second of two lines with the same key
    // is refused.
    if (set.count(key)) return base::Errorf("php.ini-Zeile {}: {} ist schon oben als Feld gesetzt", number, key);
    std::string_view value = base::TrimSpace(rest);
    // The length 3 is needed because the list starts with a zero byte, where a plain C string
    // would end.
    if (value.size() > kMaxOwnValue || value.find_first_of(std::string_view("\0[]", 3)) != std::string_view::npos) {
      return base::Errorf("php.ini-Zeile {}: ungültiger Wert", number);
    }
    // The outer quotes go only after the length check, so they count towards the limit: "\"256M\""
    // is written as 256M.
    value = base::Trim(value, "\"");
    lines.push_back(poolLine(key, value));
    set.insert(key);
  }
  return lines;
}

// With exec allowed the result is "proc_open,shell_exec,system,passthru,popen". When it is empty,
// the pool template leaves the disable_functions line out.
std::string disabledFuncs(const DomainSpec& spec) {
  if (spec.NoHarden) return "";
  std::vector<std::string> names;
  for (const auto& f : execFuncs()) {
    if (std::find(spec.AllowFuncs.begin(), spec.AllowFuncs.end(), f.Name) == spec.AllowFuncs.end()) {
      names.push_back(f.Name);
    }
  }
  return base::Join(names, ",");
}

base::Error ValidNginxExtra(std::string_view text) {
  if (text.size() > kMaxNginxExtra) return base::Error("nginx-Direktiven sind zu lang (max. 16 KB)");
  for (const char ch : text) {
    // Without the cast, the bytes of an umlaut could be negative as char and would be refused as
    // control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || (c < 32 && c != '\t' && c != '\n' && c != '\r')) {
      return base::Error("nginx-Direktiven enthalten ungültige Zeichen");
    }
  }
  if (base::Error e = scanSimple(text)) return e;
  // nginx reads the text as the site file holds it: without carriage
  // returns, trimmed and every line indented.
  return scanAsNginx(indent(text));
}

// "a\r\nb" becomes two lines with four spaces each, and blank lines in between get them too. Text
// of blanks alone gives "", which makes the site template leave out the section for own
// directives.
std::string indent(std::string_view text) {
  const std::string clean = withoutCR(text);
  const std::string_view trimmed = base::TrimSpace(clean);
  if (trimmed.empty()) return "";
  std::vector<std::string> lines = base::Split(trimmed, "\n");
  for (auto& line : lines) line.insert(0, "    ");
  return base::Join(lines, "\n");
}

int64_t sizeMB(std::string_view size) {
  const std::string s = base::ToUpper(base::TrimSpace(size));
  if (s.empty() || s == "-1") return 0;
  double mb;
  switch (s.back()) {
    case 'G': mb = parseDecimal(std::string_view(s).substr(0, s.size() - 1)) * 1024; break;
    case 'K': mb = parseDecimal(std::string_view(s).substr(0, s.size() - 1)) / 1024; break;
    case 'M': mb = parseDecimal(std::string_view(s).substr(0, s.size() - 1)); break;
    default: mb = parseDecimal(s) / 1048576; break;
  }
  // Rounds up to the next whole megabyte: 1536K is 1.5, becomes 2.499 and is cut to 2, while 64M
  // becomes 64.999 and stays 64.
  mb += 0.999;
  // Only checked values reach this, but a huge or non-finite number must not
  // turn into an undefined conversion.
  if (!std::isfinite(mb) || mb >= 9.0e15 || mb <= -9.0e15) return 0;
  return static_cast<int64_t>(mb);
}

std::string bodySize(const std::map<std::string, std::string>& phpSettings) {
  auto value = [&](const char* key) {
    auto it = phpSettings.find(key);
    return it == phpSettings.end() ? std::string_view() : std::string_view(it->second);
  };
  // With 128M for upload_max_filesize and 200M for post_max_size the result is "200m"; with
  // neither set it is "64m".
  const int64_t mb = std::max({kMinBodyMB, sizeMB(value("upload_max_filesize")), sizeMB(value("post_max_size"))});
  return std::to_string(mb) + "m";
}

}  // namespace hostagent
