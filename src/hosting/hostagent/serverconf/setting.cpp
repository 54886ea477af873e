/*
 * Checks submitted settings against typed tables, builds the text of a snippet file from them, and
 * reads such a file back into its parts. buildSnippet looks up each filled-in value in the
 * format's table, has the row's check judge it, passes the own lines through validExtraLines and
 * returns the text or the first error; writing the file is left to the caller. readSnippet goes
 * the other way and splits the file at the marker line, so both must agree on how a marker begins.
 * The tables are built on first use and only read afterwards.
 */
#include "hosting/hostagent/serverconf/setting.h"

#include <charconv>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/patterns.h"

namespace hostagent {
namespace {

constexpr size_t kMaxText = 100;

// A decimal integer with an optional sign; nothing when it is none or does
// not fit.
std::optional<int64_t> parseInt(std::string_view v) {
  // std::from_chars takes a minus but no plus sign, so one plus is dropped here: "+30" reads as
  // 30.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be used up: "30s" stops at the s and is refused, as is a number beyond
  // int64_t.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

Setting row(std::string key, std::string label, std::string hint, std::string kind, int64_t min, int64_t max,
            std::string def, std::vector<std::string> choices = {}) {
  return Setting{std::move(key), std::move(label), std::move(hint), std::move(kind), min, max, std::move(choices),
                 std::move(def)};
}

// PHP's rows carry their key as label.
Setting phpRow(const std::string& key, std::string hint, std::string kind, int64_t min, int64_t max, std::string def) {
  return row(key, key, std::move(hint), std::move(kind), min, max, std::move(def));
}

}  // namespace

base::Error Setting::check(std::string_view value) const {
  if (Kind == "int") {
    const auto n = parseInt(value);
    // Both bounds are allowed values: max_connections takes 10 and 5000 but not 9.
    if (!n || *n < Min || *n > Max) return base::Errorf("{}: Zahl zwischen {} und {}", Label, Min, Max);
  } else if (Kind == "size") {
    // Upper-cased for the test alone, so 256m passes too; the format's written function decides
    // how the value appears in the file.
    if (!matches(patterns().serverSize, base::ToUpper(value))) return base::Errorf("{}: Größe wie 256M oder 2G", Label);
  } else if (Kind == "text") {
    // A line break would let one value add a directive of its own to the snippet.
    if (value.size() > kMaxText || value.find_first_of("\n\r\"';[]=") != std::string_view::npos) {
      return base::Errorf("{}: ungültiger Wert", Label);
    }
  } else if (Kind == "onoff") {
    // MariaDB's rows use ON and OFF, PHP's On and Off; either table accepts both spellings, but
    // not "on" or "1".
    if (value != "ON" && value != "OFF" && value != "On" && value != "Off") return base::Errorf("{}: an oder aus", Label);
  } else if (Kind == "choice") {
    bool found = false;
    for (const auto& c : Choices) found = found || c == value;
    if (!found) return base::Errorf("{}: ungültige Auswahl", Label);
  }
  return {};
}

const std::vector<Setting>& dbSettings() {
  // Allocated once and never freed, so references and pointers to the rows stay valid until the
  // process ends. Rows of other kinds carry 0 for both bounds because check reads them for int
  // alone.
  static const auto* rows = new std::vector<Setting>{
      row("max_connections", "Max. Verbindungen", "gleichzeitige Verbindungen", "int", 10, 5000, "151"),
      row("innodb_buffer_pool_size", "InnoDB Buffer Pool",
          "wichtigster Wert: ca. 50–70 % des RAM, wenn der Server vor allem Datenbank ist", "size", 0, 0, "128M"),
      row("innodb_log_file_size", "InnoDB Logdatei", "größer = schneller bei vielen Schreibzugriffen", "size", 0, 0,
          "96M"),
      row("max_allowed_packet", "Max. Paketgröße", "für große Importe/BLOBs, z. B. 256M", "size", 0, 0, "16M"),
      row("tmp_table_size", "Temporäre Tabellen", "gleich groß wie max_heap_table_size setzen", "size", 0, 0, "16M"),
      row("max_heap_table_size", "Max. Heap-Tabelle", "", "size", 0, 0, "16M"),
      row("table_open_cache", "Tabellen-Cache", "", "int", 64, 100000, "2000"),
      row("wait_timeout", "Leerlauf-Timeout (s)", "Verbindungen ohne Aktivität schließen", "int", 30, 86400, "28800"),
      row("slow_query_log", "Langsame Abfragen protokollieren", "", "onoff", 0, 0, "OFF"),
      row("long_query_time", "Als langsam gilt ab (s)", "", "int", 1, 600, "10"),
      row("bind-address", "Erreichbar von", "127.0.0.1 = nur dieser Server (empfohlen)", "choice", 0, 0, "127.0.0.1",
          {"127.0.0.1", "0.0.0.0"}),
  };
  return *rows;
}

const std::vector<Setting>& phpConfSettings() {
  // PHP takes -1 for max_input_time as "use max_execution_time", which is why that range starts
  // below zero.
  static const auto* rows = new std::vector<Setting>{
      phpRow("memory_limit", "Speicher pro Aufruf", "size", 0, 0, "128M"),
      phpRow("upload_max_filesize", "", "size", 0, 0, "2M"),
      phpRow("post_max_size", "≥ upload_max_filesize", "size", 0, 0, "8M"),
      phpRow("max_execution_time", "Sekunden", "int", 0, 86400, "30"),
      phpRow("max_input_time", "Sekunden", "int", -1, 86400, "60"),
      phpRow("max_input_vars", "", "int", 100, 1000000, "1000"),
      phpRow("date.timezone", "", "text", 0, 0, "UTC"),
      phpRow("display_errors", "nur zum Entwickeln", "onoff", 0, 0, "Off"),
      phpRow("opcache.enable", "", "onoff", 0, 0, "On"),
      phpRow("opcache.memory_consumption", "MB", "int", 16, 4096, "128"),
      phpRow("opcache.max_accelerated_files", "", "int", 200, 1000000, "10000"),
      phpRow("opcache.validate_timestamps", "Off = schneller, Änderungen erst nach Neustart", "onoff", 0, 0, "On"),
      phpRow("realpath_cache_size", "", "size", 0, 0, "4096K"),
      phpRow("session.gc_maxlifetime", "Sekunden", "int", 60, 31536000, "1440"),
  };
  return *rows;
}

base::Error validExtraLines(std::string_view text, const KeyDenied& denied) {
  for (const auto& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    const std::string key = eq == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(0, eq)));
    // A line without "=" arrives here with an empty key, so a bare switch such as
    // skip-name-resolve is refused. Brackets are refused even inside a value, and the explicit
    // length 3 makes the NUL byte part of the set.
    if (eq == std::string_view::npos || !matches(patterns().ownLineKey, key) ||
        line.find_first_of(std::string_view("[]\0", 3)) != std::string_view::npos) {
      return base::Error("Zeile " + base::Quote(line) + ": bitte im Format name = wert");
    }
    // The key is passed as typed; folding case and dashes is up to the function, as dbKeyDenied
    // does. An empty function allows every key.
    if (denied && denied(key)) return base::Error(key + " ist aus Sicherheitsgründen nicht erlaubt");
  }
  return {};
}

base::Result<std::string> buildSnippet(const std::map<std::string, std::string>& values, std::string_view extra,
                                       const SnippetFormat& format) {
  std::string out;
  for (const auto& line : format.header) out += line + "\n";
  for (const auto& [key, given] : values) {  // a std::map runs in byte order of the keys
    const std::string_view value = base::TrimSpace(given);
    // A blank field writes no line, which leaves the setting out of the snippet. This comes before
    // the lookup, so an unknown key with a blank value is passed over without an error.
    if (value.empty()) continue;
    const Setting* found = nullptr;
    for (const auto& s : *format.table) {
      if (s.Key == key) found = &s;
    }
    if (!found) return base::Error("unbekannte Einstellung " + key);
    if (base::Error e = found->check(value)) return e;
    out += key + " = " + format.written(*found, value) + "\n";
  }
  // Carriage returns go before the check, so the text that is checked is exactly the text that is
  // written.
  const std::string own(base::TrimSpace(base::ReplaceAll(extra, "\r", "")));
  if (base::Error e = validExtraLines(own, format.denied)) return e;
  if (!own.empty()) out += format.marker + "\n" + own + "\n";
  return out;
}

SnippetContent readSnippet(const std::string& path) {
  SnippetContent out;
  auto text = base::ReadFile(path);
  if (text.err) return out;
  bool own = false;
  std::vector<std::string> ownLines;
  for (const auto& line : base::Split(text.value, "\n")) {
    const std::string_view trimmed = base::TrimSpace(line);
    // Both markers are known in both kinds of file.
    if (trimmed.rfind("; --- eigene", 0) == 0 || trimmed.rfind("# --- eigene", 0) == 0) {
      // The marker line is not kept as an own line, since buildSnippet adds it anew.
      own = true;
      continue;
    }
    if (own) {
      // Kept untrimmed, with comments and blank lines, so the administrator's layout survives
      // reading and saving.
      ownLines.push_back(line);
      continue;
    }
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';' || trimmed.front() == '[') continue;
    const size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    // The first "=" splits the line, and a repeated key keeps its last value. Surrounding double
    // quotes are stripped because check refuses them in a text value when the form is sent again.
    out.values[std::string(base::TrimSpace(trimmed.substr(0, eq)))] =
        std::string(base::Trim(base::TrimSpace(trimmed.substr(eq + 1)), "\""));
  }
  out.extra = std::string(base::TrimSpace(base::Join(ownLines, "\n")));
  return out;
}

}  // namespace hostagent
