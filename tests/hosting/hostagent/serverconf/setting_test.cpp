// The typed server settings: value checks, the JSON the forms are drawn
// from, own lines, and the MariaDB and PHP snippets built and read back.
#include "hosting/hostagent/serverconf/setting.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "hosting/hostagent/php/php_conf.h"
#include "hosting/hostagent/serverconf/mariadb_settings.h"
#include "support/testenv.h"

namespace {

using hostagent::Setting;

// Follows the typed settings from a single value to the finished file. The value checks run
// against the real form tables, in which rowOf finds a row by its key. Further tests cover the
// JSON of the rows, the rules for own lines, the keys denied there, and the snippets that dbBuild
// and phpBuild put together from both. readSnippet then reads a snippet back from disk, which ties
// the written format to the one that is parsed. Errors are compared word for word, so a changed
// message shows up here.
const Setting& rowOf(const std::vector<Setting>& table, const std::string& key) {
  for (const auto& s : table) {
    if (s.Key == key) return s;
  }
  // The function has to return a reference even now, so the first row is given back once the
  // failure is recorded. This needs a table with at least one row.
  ADD_FAILURE() << "no row " << key;
  return table.front();
}

// Turns the outcome of one check into text, "" for a pass, so that accepted and refused values fit
// in the same table.
std::string checked(const std::vector<Setting>& table, const std::string& key, const std::string& value) {
  base::Error e = rowOf(table, key).check(value);
  return e ? e.text() : "";
}

TEST(Setting, ValuesAreCheckedByKind) {
  const auto& db = hostagent::dbSettings();
  const auto& php = hostagent::phpConfSettings();
  // Limits are inclusive: 10 and 5000 pass, 9 and 5001 do not. A leading plus is accepted and an
  // exponent is not. The number of twenty digits does not fit into 64 bits and must give the range
  // message instead of wrapping round into the permitted range. Sizes take -1 or digits with an
  // optional unit, in capitals or not ("256m"); a fraction, the unit T, a trailing blank and seven
  // digits before the unit are refused.
  struct Case {
    const std::vector<Setting>* table;
    const char* key;
    const char* value;
    const char* error;  // "" passes
  } cases[] = {
      {&db, "max_connections", "151", ""},
      {&db, "max_connections", "+300", ""},
      {&db, "max_connections", "10", ""},
      {&db, "max_connections", "5000", ""},
      {&db, "max_connections", "5001", "Max. Verbindungen: Zahl zwischen 10 und 5000"},
      {&db, "max_connections", "9", "Max. Verbindungen: Zahl zwischen 10 und 5000"},
      {&db, "max_connections", "viele", "Max. Verbindungen: Zahl zwischen 10 und 5000"},
      {&db, "max_connections", "1e3", "Max. Verbindungen: Zahl zwischen 10 und 5000"},
      {&db, "max_connections", "99999999999999999999", "Max. Verbindungen: Zahl zwischen 10 und 5000"},
      {&php, "max_input_time", "-1", ""},
      {&php, "max_input_time", "-2", "max_input_time: Zahl zwischen -1 und 86400"},
      {&php, "max_execution_time", "0", ""},
      {&db, "max_allowed_packet", "256m", ""},
      {&db, "max_allowed_packet", "2G", ""},
      {&db, "max_allowed_packet", "-1", ""},
      {&php, "realpath_cache_size", "4096K", ""},
      {&php, "memory_limit", "999999", ""},
      {&db, "max_allowed_packet", "1.5G", "Max. Paketgröße: Größe wie 256M oder 2G"},
      {&db, "max_allowed_packet", "1T", "Max. Paketgröße: Größe wie 256M oder 2G"},
      {&php, "memory_limit", "1234567M", "memory_limit: Größe wie 256M oder 2G"},
      {&php, "memory_limit", "256M ", "memory_limit: Größe wie 256M oder 2G"},
      {&php, "date.timezone", "Europe/Berlin", ""},
      {&php, "date.timezone", "Europe/Berlin;x", "date.timezone: ungültiger Wert"},
      {&php, "date.timezone", "a\"b", "date.timezone: ungültiger Wert"},
      {&php, "date.timezone", "a=b", "date.timezone: ungültiger Wert"},
      {&php, "display_errors", "On", ""},
      {&php, "display_errors", "OFF", ""},
      {&php, "display_errors", "on", "display_errors: an oder aus"},
      {&php, "display_errors", "1", "display_errors: an oder aus"},
      {&db, "bind-address", "127.0.0.1", ""},
      {&db, "bind-address", "0.0.0.0", ""},
      {&db, "bind-address", "::", "Erreichbar von: ungültige Auswahl"},
  };
  // Switches accept "On" and "OFF" but neither "on" nor "1". A choice accepts what its row lists,
  // so "::" fails although it is a valid address. The time zone may not contain a semicolon, a
  // quote or an equals sign, which have a meaning of their own in an ini line.
  for (const auto& c : cases) {
    EXPECT_EQ(checked(*c.table, c.key, c.value), c.error) << c.key << " = " << c.value;
  }
  // The length limit for text is inclusive: 100 characters pass, 101 do not.
  EXPECT_EQ(checked(php, "date.timezone", std::string(100, 'a')), "");
  EXPECT_EQ(checked(php, "date.timezone", std::string(101, 'a')), "date.timezone: ungültiger Wert");
}

TEST(Setting, TablesAsTheFormsReceiveThem) {
  EXPECT_EQ(hostagent::dbSettings().size(), 11u);
  EXPECT_EQ(hostagent::phpConfSettings().size(), 14u);
  const auto& db = hostagent::dbSettings();
  const auto& php = hostagent::phpConfSettings();
  // The exact text also shows which members are left out: a number row has no "choices", and the
  // choice row below has no "min" or "max".
  EXPECT_EQ(base::json::Marshal(db.front()),
            R"({"key":"max_connections","label":"Max. Verbindungen","hint":"gleichzeitige Verbindungen",)"
            R"("kind":"int","min":10,"max":5000,"default":"151"})");
  // The delimiter j is needed because the hint ends in a bracket followed by a quote, which would
  // close a plain raw string too early.
  EXPECT_EQ(base::json::Marshal(db.back()),
            R"j({"key":"bind-address","label":"Erreichbar von","hint":"127.0.0.1 = nur dieser Server (empfohlen)",)j"
            R"("kind":"choice","choices":["127.0.0.1","0.0.0.0"],"default":"127.0.0.1"})");
  // A minimum of 0 is left out like an unset one; an empty hint is kept.
  EXPECT_EQ(base::json::Marshal(rowOf(php, "max_execution_time")),
            R"({"key":"max_execution_time","label":"max_execution_time","hint":"Sekunden","kind":"int","max":86400,"default":"30"})");
  EXPECT_EQ(base::json::Marshal(rowOf(db, "max_heap_table_size")),
            R"({"key":"max_heap_table_size","label":"Max. Heap-Tabelle","hint":"","kind":"size","default":"16M"})");
  for (const auto& s : php) EXPECT_EQ(s.Label, s.Key);
}

TEST(Setting, OwnLinesAreDirectivesAndCommentsOnly) {
  // Blank lines and comments with "#" or ";" pass, and blanks around a line do not matter. A good
  // line does not cover for a bad one after it: "ok_key = 1" is fine, and the error names the
  // second line. That line is quoted with its quote and backslash escaped, so the message shows
  // exactly where it ends.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"innodb_flush_log_at_trx_commit = 2", ""},
      {"# Kommentar\n; auch einer\n\n  query_cache_size=0  ", ""},
      {"[client]", "Zeile \"[client]\": bitte im Format name = wert"},
      {"einfach so", "Zeile \"einfach so\": bitte im Format name = wert"},
      {"Max_Connections = 10", "Zeile \"Max_Connections = 10\": bitte im Format name = wert"},
      {"a = b", "Zeile \"a = b\": bitte im Format name = wert"},  // a key of one character
      {"x_y = [1]", "Zeile \"x_y = [1]\": bitte im Format name = wert"},
      {"ok_key = 1\nzwei \"drei\\", "Zeile \"zwei \\\"drei\\\\\": bitte im Format name = wert"},
      {"datadir = /tmp/x", "datadir ist aus Sicherheitsgründen nicht erlaubt"},
  };
  for (const auto& c : cases) {
    // The rule for denied keys is handed in as a function, so the check of the line format can
    // serve MariaDB and PHP alike.
    base::Error e = hostagent::validExtraLines(c.text, hostagent::dbKeyDenied);
    EXPECT_EQ(e ? e.text() : "", c.error) << c.text;
  }
  // The explicit length of 11 keeps the zero byte and the "b" after it. Without it the string
  // would end at "key_a = a", a valid line, and the test would check nothing.
  base::Error nul = hostagent::validExtraLines(std::string("key_a = a\0b", 11), hostagent::dbKeyDenied);
  EXPECT_EQ(nul.text(), "Zeile \"key_a = a\\x00b\": bitte im Format name = wert");
}

// MariaDB reads "-" and "_" alike, takes modifiers before an option and
// accepts an unambiguous beginning of its name: a literal list let all of
// these through.
TEST(Setting, MariaDBDenyListComparesWhatMariaDBReads) {
  // Modifiers are taken off one after the other: "loose_maximum_user" loses "loose" and "maximum"
  // and is compared as "user". Shortened names are matched by their beginning: "datad" stands for
  // datadir, "sock" for socket and "general_log_f" for general_log_file.
  for (const char* key : {"datadir", "loose-datadir", "general-log-file", "pid_file", "loose-init-file", "init-file",
                          "INIT_FILE", "maximum-socket", "loose_maximum_user", "skip-plugin-load-add", "sql_mode",
                          "sql-mode", "loose-sql-mode", "datad", "sock", "secure_file", "log-err", "tmpd",
                          "general_log_f", "slow-query-log-file", "log_bin", "secure_auth", "plugin_dir"}) {
    EXPECT_TRUE(hostagent::dbKeyDenied(key)) << key;
  }
  // A name that is an option itself is not taken for a shortened one: general_log passes although
  // general_log_file is denied. "datadir_x" is longer than the denied name and so cannot be a
  // beginning of it.
  for (const char* key : {"general_log", "slow_query_log", "loose-general-log", "innodb_flush_log_at_trx_commit",
                          "tmp_table_size", "sql_safe_updates", "user_stat_tables", "datadir_x"}) {
    EXPECT_FALSE(hostagent::dbKeyDenied(key)) << key;
  }
}

// An option of its own whose name begins like a modifier (skip-grant-tables)
// is compared as itself, and a modifier in front of a denied option does
// not hide it, in any spelling MariaDB reads.
TEST(Setting, MariaDBDenyListResolvesOptionsAsMariaDBDoes) {
  // Taking "skip" off "skip-grant-tables" leaves "grant-tables", so both forms have to be denied.
  // In "loose-enable-skip-grant-tables" two modifiers go before the option is found, and in
  // "cache.skip-grant-tables" the part up to the dot goes. Names starting with wsrep are refused
  // as a family, and "wsre" as the beginning of one. "some_new_thing_file" and "whatever_dir" show
  // that the ending is enough, so an option nobody has listed is refused when its name says it is
  // a file or directory.
  for (const char* key :
       {"skip-grant-tables", "skip_grant_tables", "SKIP-GRANT-TABLES", "Skip_Grant-Tables", "loose-skip-grant-tables",
        "loose_skip_grant_tables", "enable-skip-grant-tables", "loose-enable-skip-grant-tables", "disable-grant-tables",
        "grant-tables", "skip-grant", "maximum-skip-grant-tables", "cache.skip-grant-tables",
        // the cluster layer loads a library and runs commands
        "wsrep_provider", "wsrep-provider", "loose_wsrep_provider", "LOOSE-WSREP-PROVIDER", "maximum-wsrep-provider",
        "wsrep_notify_cmd", "loose-wsrep-notify-cmd", "wsrep_sst_method", "wsrep_on", "wsrep", "wsre",
        "enable-wsrep-on",
        // files the server writes or reads
        "log_slow_query_file", "log-slow-query-file", "loose-log-slow-query-file", "slow_query_log_file",
        "general_log_file", "log_error", "log_bin", "log-bin", "skip-log-bin", "log_bin_index", "log_basename",
        "relay_log", "log_tc", "pid-file", "socket", "basedir", "tmpdir", "chroot", "language", "lc_messages_dir",
        "lc-messages-d", "character_sets_dir", "ssl_cert", "ssl-key", "loose-ssl-ca", "ssl_capath",
        "innodb_data_home_dir", "innodb_log_group_home_dir", "innodb_undo_directory", "innodb_data_file_path",
        "innodb_buffer_pool_filename", "innodb_buffer_pool_filen", "aria_log_dir_path", "server_audit_file_path",
        "loose-server-audit-file-path", "file_key_management_filename", "some_new_thing_file", "whatever_dir",
        // what runs or loads at start, and where SQL reaches files
        "init_file", "init-file", "secure_file_priv", "plugin_dir", "plugin-load", "plugin_load_add",
        "plugin_maturity", "loose-plugin-dir",
        // logins and identity
        "old_passwords", "secure_auth", "skip-secure-auth", "disable_secure_auth", "user", "loose-user", "debug",
        "debug_dbug", "sql_mode"}) {
    EXPECT_TRUE(hostagent::dbKeyDenied(key)) << key;
  }
  // These names come close to denied ones and must still pass, or useful settings would be lost.
  // "old" and "lc_messages" are options themselves and not short for old_passwords or
  // lc_messages_dir. innodb_log_file_size contains "file" but does not end in it.
  // log_bin_trust_function_creators and relay_log_recovery go on after a denied name.
  // default.key_buffer_size is judged without the part before the dot, and key_buffer_size is
  // allowed.
  for (const char* key : {"skip-name-resolve", "skip_networking", "skip-external-locking", "skip-ssl", "ssl",
                          "ssl_cipher", "lc_messages", "log_slow_query", "log-slow-query-time", "log_warnings",
                          "old", "old_mode", "init_connect", "max_connections", "innodb_log_file_size",
                          "innodb_file_per_table", "open_files_limit", "log_bin_trust_function_creators",
                          "relay_log_recovery", "default.key_buffer_size", "skip-log-error-x", "bind-address",
                          "character_set_server", "tmp_disk_table_size", "userstat", "local_infile"}) {
    EXPECT_FALSE(hostagent::dbKeyDenied(key)) << key;
  }
  // The first line is allowed although max_connections is also a field of the form. The message
  // repeats the key with the dashes of the line, not in the form used for comparing.
  base::Error e = hostagent::validExtraLines("max_connections = 10\nskip-grant-tables = 1", hostagent::dbKeyDenied);
  EXPECT_EQ(e ? e.text() : "", "skip-grant-tables ist aus Sicherheitsgründen nicht erlaubt");
}

TEST(Setting, PHPDenyListIgnoresCase) {
  for (const char* key : {"extension", "ZEND_EXTENSION", "Open_Basedir", "include_path", "auto_prepend_file"}) {
    EXPECT_TRUE(hostagent::phpKeyDenied(key)) << key;
  }
  // Here the whole name is compared. A longer name passes, and so does upload_tmp_dir: unlike the
  // MariaDB rule, an ending in "_dir" is not enough for a refusal.
  for (const char* key : {"extension_x", "open_basedir_", "memory_limit", "upload_tmp_dir"}) {
    EXPECT_FALSE(hostagent::phpKeyDenied(key)) << key;
  }
}

// Every key that names code PHP loads or runs outside a pool, or a limit
// between sites, is refused with the line's own spelling of the key; names
// that merely begin alike pass.
TEST(Setting, PHPOwnLinesThatLoadCodeAreRefused) {
  // The error field holds just the key, and the loop puts the full message together from it. An
  // empty field stands for the format message, not for a line that passes.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"opcache.preload = /var/www/example.com/public/p.php", "opcache.preload"},
      {"  opcache.preload_user=root  ", "opcache.preload_user"},
      {"OPCACHE.PRELOAD = /x.php", ""},  // no upper case in a key at all: refused as a malformed line
      {"auto_prepend_file = /var/www/example.com/public/a.php", "auto_prepend_file"},
      {"auto_append_file=/var/www/example.com/public/a.php", "auto_append_file"},
      {"extension = /var/www/example.com/public/x.so", "extension"},
      {"extension = redis", "extension"},
      {"zend_extension = /var/www/example.com/x.so", "zend_extension"},
      {"extension_dir = /var/www/example.com", "extension_dir"},
      {"ffi.preload = /var/www/example.com/x.h", "ffi.preload"},
      {"ffi.enable = 1", "ffi.enable"},
      {"apc.preload_path = /var/www/example.com/tmp", "apc.preload_path"},
      {"opcache.file_cache = /var/www/example.com/tmp", "opcache.file_cache"},
      {"sendmail_path = /var/www/example.com/public/m.sh", "sendmail_path"},
      {"include_path = /var/www/example.com", "include_path"},
      {"open_basedir = /", "open_basedir"},
      {"disable_functions =", "disable_functions"},
  };
  for (const auto& c : cases) {
    // A harmless line goes first, so the refusal has to come from the second one.
    auto built = hostagent::phpBuild({}, std::string("memory_limit = 1G\n") + c.line);
    ASSERT_TRUE(built.err) << c.line;
    // *c.error is the terminating zero for "", which selects the format message. That message
    // quotes the line without its outer blanks, hence TrimSpace.
    const std::string want = *c.error ? std::string(c.error) + " ist aus Sicherheitsgründen nicht erlaubt"
                                      : "Zeile " + base::Quote(base::TrimSpace(c.line)) + ": bitte im Format name = wert";
    EXPECT_EQ(built.err.text(), want) << c.line;
  }
  // In an own line these spellings already fail on their format, which is checked before the key.
  // The key check refuses them by itself too and so does not rely on that order.
  for (const char* key : {"OPCACHE.PRELOAD", "Opcache.Preload_User", "FFI.Preload", "Auto_Prepend_File"}) {
    EXPECT_TRUE(hostagent::phpKeyDenied(key)) << key;
  }
  // opcache.preload_x and opcache.file_cache_only begin with a denied key and go on after it. A
  // comparison by beginning would refuse them wrongly.
  for (const char* line : {"opcache.preload_x = 1", "opcache.file_cache_only = 0", "opcache.enable_cli = 1",
                           "session.save_path = /var/lib/php/sessions", "opcache.jit = tracing"}) {
    EXPECT_FALSE(hostagent::phpBuild({}, line).err) << line;
  }
}

TEST(Setting, MariaDBSnippet) {
  // The own lines arrive with Windows line ends, an indent and empty lines around them. None of
  // that may reach the file, where a stray carriage return would become part of the value.
  auto six = hostagent::dbBuild({{"max_connections", "300"}, {"slow_query_log", "On"}},
                                "\r\n  innodb_flush_log_at_trx_commit = 2\r\n\n");
  ASSERT_FALSE(six.err) << six.err.text();
  // The marker line separates form values from own lines, and readSnippet depends on it to tell
  // them apart. "On" from the form is written as "ON".
  EXPECT_EQ(six.value,
            "# verwaltet von kovra – Änderungen im Panel unter Datenbankserver\n"
            "[mysqld]\n"
            "max_connections = 300\n"
            "slow_query_log = ON\n"
            "# --- eigene Einstellungen ---\n"
            "innodb_flush_log_at_trx_commit = 2\n");

  // The output follows the order of the keys and not that of the form, where max_connections comes
  // first and bind-address last. Values are trimmed and their units raised: " 151 " becomes 151,
  // "256m" 256M and "1g" 1G. A blank value means that the setting is not written, so wait_timeout
  // is missing. The unknown name passes here just because its value is empty.
  auto ordered = hostagent::dbBuild({{"max_connections", " 151 "},
                                     {"max_allowed_packet", "256m"},
                                     {"innodb_buffer_pool_size", "1g"},
                                     {"bind-address", "127.0.0.1"},
                                     {"wait_timeout", "  "},
                                     {"nicht_im_formular", ""}},
                                    "");
  ASSERT_FALSE(ordered.err) << ordered.err.text();
  EXPECT_EQ(ordered.value,
            "# verwaltet von kovra – Änderungen im Panel unter Datenbankserver\n[mysqld]\n"
            "bind-address = 127.0.0.1\ninnodb_buffer_pool_size = 1G\nmax_allowed_packet = 256M\nmax_connections = 151\n");

  auto empty = hostagent::dbBuild({}, "");
  ASSERT_FALSE(empty.err);
  // The header and section stay even with nothing set, while the marker line appears only together
  // with own lines.
  EXPECT_EQ(empty.value, "# verwaltet von kovra – Änderungen im Panel unter Datenbankserver\n[mysqld]\n");

  // With a value, an unknown name is an error, unlike the empty one above. In the row for
  // loose-init-file the key is denied as init-file, but the message names it as it was typed. The
  // last row fails on its first line, so "user = x" is not reported although that key is denied as
  // well.
  struct Refused {
    std::map<std::string, std::string> values;
    const char* extra;
    const char* error;
  } refused[] = {
      {{{"query_cache", "1"}}, "", "unbekannte Einstellung query_cache"},
      {{{"max_connections", "5001"}}, "", "Max. Verbindungen: Zahl zwischen 10 und 5000"},
      {{}, "socket = /tmp/x.sock", "socket ist aus Sicherheitsgründen nicht erlaubt"},
      {{}, "loose-init-file = /tmp/boot.sql", "loose-init-file ist aus Sicherheitsgründen nicht erlaubt"},
      {{}, "[client]\nuser = x", "Zeile \"[client]\": bitte im Format name = wert"},
  };
  for (const auto& r : refused) {
    auto built = hostagent::dbBuild(r.values, r.extra);
    EXPECT_EQ(built.err.text(), r.error);
  }
}

TEST(Setting, PHPSnippet) {
  // The text value is written in quotes and the size is not. The PHP snippet has no section
  // heading, and its comments begin with ";" where the MariaDB one uses "#".
  auto built = hostagent::phpBuild({{"memory_limit", "256M"}, {"date.timezone", "Europe/Berlin"}}, "");
  ASSERT_FALSE(built.err) << built.err.text();
  EXPECT_EQ(built.value,
            "; verwaltet von kovra – PHP-Einstellungen für den ganzen Server\n"
            "; einzelne Domains können diese Werte überschreiben\n"
            "date.timezone = \"Europe/Berlin\"\n"
            "memory_limit = 256M\n");
  // The switch keeps the spelling "Off", while dbBuild writes capitals. The own line follows
  // directly after the marker.
  auto own = hostagent::phpBuild({{"display_errors", "Off"}}, "session.cookie_secure = 1");
  ASSERT_FALSE(own.err);
  EXPECT_NE(own.value.find("display_errors = Off\n; --- eigene Einstellungen ---\nsession.cookie_secure = 1\n"),
            std::string::npos)
      << own.value;
  EXPECT_EQ(hostagent::phpBuild({}, "extension = evil.so").err.text(), "extension ist aus Sicherheitsgründen nicht erlaubt");
  EXPECT_EQ(hostagent::phpBuild({}, "OPEN_BASEDIR = /").err.text(),
            "Zeile \"OPEN_BASEDIR = /\": bitte im Format name = wert");
  EXPECT_EQ(hostagent::phpBuild({}, "open_basedir = /").err.text(), "open_basedir ist aus Sicherheitsgründen nicht erlaubt");
}

TEST(Setting, SnippetsReadBackAsWritten) {
  testenv::TempDir dir;
  const std::string file = dir.sub("99-kovra.ini");
  // A file that does not exist reads as a snippet with nothing in it and not as an error, so a
  // form can be shown before the first save.
  EXPECT_TRUE(hostagent::readSnippet(file).values.empty()) << "never written";
  EXPECT_EQ(hostagent::readSnippet(file).extra, "");

  // Empty lines before and after the own lines are dropped, but those between them and the comment
  // stay, so the administrator's layout survives a round trip.
  auto built = hostagent::phpBuild({{"memory_limit", "512M"}, {"date.timezone", "Europe/Berlin"}},
                                   "\n\nsession.name = S1\n\n; Abstand\n\nsession.use_strict_mode = 1\n\n");
  ASSERT_FALSE(built.err);
  testenv::WriteText(file, built.value);
  const auto back = hostagent::readSnippet(file);
  // phpBuild put the time zone in quotes. They are taken off again here, so the form shows the
  // value as it was entered and saving it once more does not add a second pair.
  EXPECT_EQ(back.values, (std::map<std::string, std::string>{{"date.timezone", "Europe/Berlin"}, {"memory_limit", "512M"}}));
  EXPECT_EQ(back.extra, "session.name = S1\n\n; Abstand\n\nsession.use_strict_mode = 1");

  // Comments, sections and lines without "=" before the marker are passed
  // over; a later key wins; the other file kind's marker counts too.
  testenv::WriteText(file,
                     "# kopf\n[mysqld]\nmax_connections = 100\nohne gleich\n  max_connections=  200 \n"
                     "bind-address = \"127.0.0.1\"\n   # --- eigene Einstellungen\n  eingerückt = ja\n");
  // max_connections is first 100 and then 200, so 200 remains; uneven blanks around "=" do not
  // matter. The marker is recognised by its beginning once the line is trimmed: here it is
  // indented, lacks the closing dashes and starts with "#" although the file name ends in .ini.
  // What follows it counts as own lines, trimmed at both ends.
  const auto mixed = hostagent::readSnippet(file);
  EXPECT_EQ(mixed.values, (std::map<std::string, std::string>{{"bind-address", "127.0.0.1"}, {"max_connections", "200"}}));
  EXPECT_EQ(mixed.extra, "eingerückt = ja");
}

}  // namespace
