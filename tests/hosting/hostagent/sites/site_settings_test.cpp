/*
 * Tests how a site's PHP and nginx settings become lines of its pool and site files, and which
 * input is refused with which message. linesOrError turns the lines or the error of phpLines into
 * one string, so that a table can hold both outcomes. ValidNginxExtra gets texts that try its
 * brace, quote and escape rules, and the last tests cover the helpers for indenting, sizes and
 * pool lines. The functions are called directly on strings and specs.
 */
#include "hosting/hostagent/sites/site_settings.h"

#include <gtest/gtest.h>

#include "hosting/hostagent/sites/domain_spec.h"

namespace {

using hostagent::DomainSpec;

// The "ERR " prefix keeps a message apart from real lines. After an error the value is not read,
// so lines built before it would go unnoticed.
std::string linesOrError(const DomainSpec& s) {
  auto r = hostagent::phpLines(s);
  if (r.err) return "ERR " + r.err.text();
  std::string out;
  for (const auto& l : r.value) out += l + "\n";
  return out;
}

TEST(PHPLines, TypedFieldsInKeyOrderThenOwnLines) {
  DomainSpec s;
  // An empty value writes no line, and the blanks around 512M are trimmed.
  s.PHPSettings = {{"memory_limit", " 512M "}, {"allow_url_fopen", "Off"}, {"max_input_vars", ""}};
  s.PHPExtra = "; Kommentar\r\n# auch\n\nopcache.jit = \"tracing\"\nshort_open_tag=On";
  EXPECT_EQ(linesOrError(s),
            "php_admin_value[allow_url_fopen] = Off\n"
            "php_value[memory_limit] = 512M\n"
            "php_admin_value[opcache.jit] = tracing\n"
            "php_value[short_open_tag] = On\n");
}

// A blank value is skipped even under an unknown name, which is an error once it has a value. A
// size of seven digits is refused, while max_execution_time takes seven and fails at eight.
TEST(PHPLines, Table) {
  struct Case {
    // A line feed in a value has to fail, as the rest would become a pool line of its own, here
    // one that sets open_basedir.
    std::map<std::string, std::string> settings;
    std::string extra;
    std::string want;  // the lines, or "ERR " and the message
  } cases[] = {
      {{{"gibtsnicht", "  "}}, "", ""},
      {{{"gibtsnicht", "1"}}, "", "ERR unbekannte PHP-Einstellung \"gibtsnicht\""},
      {{{"memory_limit", "-1"}}, "", "php_value[memory_limit] = -1\n"},
      {{{"memory_limit", "1g"}}, "", "php_value[memory_limit] = 1g\n"},
      {{{"memory_limit", "1T"}}, "", "ERR ungültiger Wert für memory_limit: \"1T\""},
      {{{"memory_limit", "1.5G"}}, "", "ERR ungültiger Wert für memory_limit: \"1.5G\""},
      {{{"memory_limit", "1234567M"}}, "", "ERR ungültiger Wert für memory_limit: \"1234567M\""},
      {{{"memory_limit", "512M\nphp_admin_value[open_basedir] = /"}}, "",
       "ERR ungültiger Wert für memory_limit: \"512M\\nphp_admin_value[open_basedir] = /\""},
      {{{"max_execution_time", "1234567"}}, "", "php_value[max_execution_time] = 1234567\n"},
      {{{"max_execution_time", "12345678"}}, "", "ERR ungültiger Wert für max_execution_time: \"12345678\""},
      {{{"display_errors", "on"}}, "", "ERR ungültiger Wert für display_errors: \"on\""},
      {{{"date.timezone", "America/Argentina/Buenos_Aires"}}, "",
       "php_value[date.timezone] = America/Argentina/Buenos_Aires\n"},
      {{{"date.timezone", "Europe/Berlin;x"}}, "", "ERR ungültiger Wert für date.timezone: \"Europe/Berlin;x\""},
      {{{"opcache.enable", "Off"}}, "", "php_admin_value[opcache.enable] = Off\n"},
      {{{"memory_limit", "256M"}}, "memory_limit = 1G", "ERR php.ini-Zeile 1: memory_limit ist schon oben als Feld gesetzt"},
      {{}, "memory_limit = 1G", "php_value[memory_limit] = 1G\n"},
      {{}, "ab = 1\nb_c = 2\nb_c = 3", "ERR php.ini-Zeile 3: b_c ist schon oben als Feld gesetzt"},
      {{}, "; eins\n# zwei\nUpload_max_filesize = 8M",
       "ERR php.ini-Zeile 3 ist ungültig – Format: name = wert"},
      {{}, "x = 1", "ERR php.ini-Zeile 1 ist ungültig – Format: name = wert"},  // name of one character
      {{}, "open_basedir = /", "ERR php.ini-Zeile 1: open_basedir wird vom Panel verwaltet und kann nicht geändert werden"},
      {{}, "\n\nextension = evil.so",
       "ERR php.ini-Zeile 3: extension wird vom Panel verwaltet und kann nicht geändert werden"},
      {{}, "error_reporting = E_ALL & ~E_NOTICE", "php_value[error_reporting] = E_ALL & ~E_NOTICE\n"},
      {{}, "foo.bar = a[1]", "ERR php.ini-Zeile 1: ungültiger Wert"},
      {{}, std::string("foo.bar = a\0b", 13), "ERR php.ini-Zeile 1: ungültiger Wert"},
      {{}, "foo.bar = " + std::string(501, 'x'), "ERR php.ini-Zeile 1: ungültiger Wert"},
      {{}, "foo.bar = " + std::string(500, 'x'), "php_value[foo.bar] = " + std::string(500, 'x') + "\n"},
      {{}, "session.name = \"\"SID\"\"", "php_value[session.name] = SID\n"},
      {{}, "realpath_cache_size=4096K", "php_admin_value[realpath_cache_size] = 4096K\n"},
  };
  for (const auto& c : cases) {
    DomainSpec s;
    s.PHPSettings = c.settings;
    s.PHPExtra = c.extra;
    EXPECT_EQ(linesOrError(s), c.want) << c.extra;
  }
}

TEST(DisabledFuncs, Table) {
  DomainSpec s;
  EXPECT_EQ(hostagent::disabledFuncs(s), "exec,proc_open,shell_exec,system,passthru,popen");
  // Unknown names are ignored and letter case counts: "System" does not release system.
  s.AllowFuncs = {"exec", "proc_open", "gibtsnicht", "System"};
  EXPECT_EQ(hostagent::disabledFuncs(s), "shell_exec,system,passthru,popen");
  s.AllowFuncs = {"exec", "proc_open", "shell_exec", "system", "passthru", "popen"};
  EXPECT_EQ(hostagent::disabledFuncs(s), "");
  // Cleared so that the empty result below comes from NoHarden alone.
  s.AllowFuncs.clear();
  s.NoHarden = true;
  EXPECT_EQ(hostagent::disabledFuncs(s), "");
}

TEST(Tables, FieldsFunctionsAndTheirJSON) {
  // An ASSERT, because the next line reads index 7, which would be out of range in a shorter
  // table.
  ASSERT_EQ(hostagent::phpFields().size(), 11u);
  // This field has no hint, and its JSON leaves the key out instead of writing an empty string;
  // memory_limit below has one.
  EXPECT_EQ(base::json::Marshal(hostagent::phpFields()[7]),
            R"({"key":"allow_url_fopen","label":"allow_url_fopen","kind":"onoff","default":"On"})");
  EXPECT_EQ(base::json::Marshal(hostagent::phpFields()[0]),
            R"({"key":"memory_limit","label":"memory_limit","kind":"size","default":"256M",)"
            R"("hint":"Speicher pro PHP-Aufruf, z. B. 256M, 512M, -1 = unbegrenzt"})");
  ASSERT_EQ(hostagent::execFuncs().size(), 6u);
  EXPECT_EQ(base::json::Marshal(hostagent::execFuncs()[5]), R"({"name":"popen","hint":"Pipe zu einem Prozess öffnen"})");
}

// The text is placed inside the site's server block, so one closing brace too many would end that
// block and let the rest stand beside it. Braces in quotes and comments do not count, which is why
// quotes, # and backslashes have to be read as nginx reads them.
TEST(ValidNginxExtra, Table) {
  const char* tooLong = "nginx-Direktiven sind zu lang (max. 16 KB)";
  // Tab, carriage return and line feed are allowed, while NUL, 0x01 and escape are refused.
  const char* control = "nginx-Direktiven enthalten ungültige Zeichen";
  const char* close = "nginx-Direktiven: schließende Klammer } ohne öffnende";
  // Comes before the quote message: a text with both an open brace and an open quote reports the
  // brace.
  const char* unbalanced = "nginx-Direktiven: Klammern { } sind nicht ausgeglichen";
  const char* quote = "nginx-Direktiven: Anführungszeichen nicht geschlossen";
  const char* lineEnd = "nginx-Direktiven: \\ am Zeilenende ist nicht erlaubt";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"gzip on;\r\n\tlocation /x {\n  return 200 \"}\";\n}\n", ""},
      {"add_header X-Y 'a{b';  # } nur ein Kommentar", ""},
      {"return 200 \"a\\\"}\";", ""},  // an escaped quote does not end the quote
      {"location ~ \"\\.(js|css)$\" { expires 1d; }", ""},
      {"set $x \"${host}\"; return 200 $x;", ""},
      {std::string(16000, ' '), ""},
      {std::string(16001, ' '), tooLong},
      {"a\x01", control},
      {std::string("a\0b", 3), control},
      {"a\x1b[0m", control},
      {"}", close},
      {"location / { } }", close},
      {"location / {", unbalanced},
      {"return 200 \"offen;", quote},
      {"location / { return 200 'x; }", unbalanced},
      // Texts the simple reading takes for quoted or commented words while
      // nginx closes the site's server block and opens a server of its own.
      {"add_header X a'b;\n}\nserver { listen 8080; root /;\n#'", close},
      {"add_header X a\"b;\n}\nserver { listen 8080; root /;\n#\"", close},
      {"return 200 x#; }\nserver { listen 8080; return 200 y};\n", close},
      {"return 200 \\'; } server { listen 8080; #'", close},
      // The byte before the quote is a backslash, but one that nginx reads as escaped itself.
      {"return 200 \"a\\\\\"; } server { listen 8080; #\"", close},
      // nginx sees no quote after a carriage return is dropped: "a'b".
      {"return 200 a\r'b;\n}\nserver { #'", close},
      // An escaped backslash ends nothing; the quote after it closes.
      {"return 200 \"a\\\\\";", ""},
      {"return 200 'a\\\\' ;\nreturn 200 \"\\\\\\\"\";", ""},
      // The site file indents every line, also one after an escaped line
      // feed, which nginx then reads inside the quote that follows: this
      // value would close the server block and open one of its own.
      {"index a\\\n\" '\\\\\"; } server { listen 127.0.0.1:8099; root /; autoindex on; } server { index a'\" ;",
       close},
      {"index a\\\n'\"; } server { listen 127.0.0.1:8099; } server { index \"'", lineEnd},  // and indented, one quote
      {"index a\\\r\nb;", lineEnd},
      {"return 200 \"a\\\nb\";", lineEnd},
      {"index a\\", lineEnd},                // the file's own next line would follow it
      {"index a\\ \t\r\n", lineEnd},          // trimmed like the file
      {"index a\\\xc2\xa0", lineEnd},        // a trailing no-break space is trimmed too
      {"index a\\\\\nindex b;", ""},         // an escaped backslash before the line feed
      {"# Kommentar \\\nindex a;", ""},       // no escapes in a comment
  };
  for (const auto& c : cases) {
    base::Error e = hostagent::ValidNginxExtra(c.text);
    EXPECT_EQ(e ? e.text() : "", c.want) << c.text;
  }
}

TEST(Indent, Table) {
  EXPECT_EQ(hostagent::indent(""), "");
  EXPECT_EQ(hostagent::indent(" \r\n \n"), "");
  EXPECT_EQ(hostagent::indent("gzip on;"), "    gzip on;");
  // The text is trimmed as a whole first, so the first line loses its own two blanks while later
  // lines keep theirs behind the four added. An inner empty line becomes four blanks, and no line
  // feed is added at the end.
  EXPECT_EQ(hostagent::indent("\n  a {\r\n\n    b;\r\n  }\n\n"), "    a {\n    \n        b;\n      }");
}

// The results fit adding 0.999 to the megabytes and cutting the fraction: 1536K is 1.5 MB and
// gives 2, 1025K is about 1.001 MB and gives 1. Hence 1048 bytes are still 0 and 1049 bytes are 1.
// Text that is no size gives 0, and so does -1.
TEST(SizeMB, Table) {
  struct Case {
    std::string size;
    int64_t mb;
  } cases[] = {{"", 0},         {"-1", 0},        {" 512m ", 512},  {"2G", 2048},     {"1536K", 2},
               {"1025K", 1},    {"500K", 1},      {"1048577", 1},   {"1048576", 1},   {"1", 0},
               {"1048", 0},     {"1049", 1},     {"abc", 0},       {"G", 0},         {"64M", 64},      {"0", 0},
               {"1.5G", 1536},  {"100", 0}};
  for (const auto& c : cases) EXPECT_EQ(hostagent::sizeMB(c.size), c.mb) << c.size;
}

// Takes the larger of upload_max_filesize and post_max_size, with 64 as the floor. So 500K, which
// sizeMB counts as 1, gives 64m, and so does -1, which counts as 0. The 9G of memory_limit plays
// no part.
TEST(BodySize, Table) {
  EXPECT_EQ(hostagent::bodySize({}), "64m");
  EXPECT_EQ(hostagent::bodySize({{"upload_max_filesize", "100M"}, {"post_max_size", "128M"}}), "128m");
  EXPECT_EQ(hostagent::bodySize({{"upload_max_filesize", "2G"}}), "2048m");
  EXPECT_EQ(hostagent::bodySize({{"post_max_size", "500K"}}), "64m");
  EXPECT_EQ(hostagent::bodySize({{"upload_max_filesize", "-1"}, {"memory_limit", "9G"}}), "64m");
}

// A script cannot change a php_admin_value with ini_set, while a php_value stays open to it, so
// moving a key from one form to the other changes what sites may do.
TEST(PoolLine, AdminKeysAndOthers) {
  EXPECT_EQ(hostagent::poolLine("opcache.jit", "tracing"), "php_admin_value[opcache.jit] = tracing");
  EXPECT_EQ(hostagent::poolLine("memory_limit", "1G"), "php_value[memory_limit] = 1G");
  EXPECT_EQ(hostagent::poolLine("expose_php", "Off"), "php_admin_value[expose_php] = Off");
}

}  // namespace
