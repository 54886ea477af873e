// Stand-ins for the MariaDB command-line client and dump program, first on
// the search path for the life of the value and out of test mode. The
// client records its arguments and the SQL it was given and answers as the
// environment says; the dump program writes a given file as its dump.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/testenv.h"

namespace hostagent_test {

// FAKE_SQL_FAIL: a text; SQL containing it fails with "ERROR … <text>".
// FAKE_SQL_COUNTS, FAKE_SQL_SIZES, FAKE_SQL_VERSION, FAKE_SQL_TABLES: the
// output of the existence check, of the size query, of SELECT VERSION() and
// of the list of a database's tables.
// FAKE_DUMP_FILE: what the dump program writes; FAKE_DUMP_ERR its standard
// error, FAKE_DUMP_EXIT its exit status, FAKE_DUMP_SLEEP seconds first.
inline constexpr const char* kFakeClient = R"SH(#!/bin/sh
dir=$(/usr/bin/dirname "$0")
input=$(/usr/bin/cat)
{ echo "ARGS $*"; printf '%s\n' "$input"; echo "----"; } >> "$dir/calls.log"
if [ -n "${FAKE_SQL_FAIL:-}" ]; then
  case "$input" in *"$FAKE_SQL_FAIL"*) echo "ERROR 1396 (HY000) at line 2: $FAKE_SQL_FAIL" >&2; exit 1 ;; esac
fi
case "$input" in
  *information_schema.schemata*) printf '%s\n' "${FAKE_SQL_COUNTS:-0
0}" ;;
  *"GROUP BY table_schema"*) printf '%s' "${FAKE_SQL_SIZES:-}" ;;
  *information_schema.tables*) printf '%s' "${FAKE_SQL_TABLES:-}" ;;
  *"SELECT VERSION()"*) printf '%s\n' "${FAKE_SQL_VERSION:-10.11.6-MariaDB-0+deb12u1}" ;;
esac
exit 0
)SH";

inline constexpr const char* kFakeDump = R"SH(#!/bin/sh
dir=$(/usr/bin/dirname "$0")
echo "ARGS $*" >> "$dir/dump.log"
[ -n "${FAKE_DUMP_SLEEP:-}" ] && /usr/bin/sleep "$FAKE_DUMP_SLEEP"
[ -n "${FAKE_DUMP_FILE:-}" ] && /usr/bin/cat "$FAKE_DUMP_FILE"
[ -n "${FAKE_DUMP_ERR:-}" ] && printf '%s\n' "$FAKE_DUMP_ERR" >&2
exit "${FAKE_DUMP_EXIT:-0}"
)SH";

class FakeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PANEL_DRYRUN");
    for (const char* v : kVars) ::unsetenv(v);
    ::mkdir(bin().c_str(), 0755);
    testenv::WriteText(bin() + "/" + clientName(), kFakeClient, 0755);
    testenv::WriteText(bin() + "/mariadb-dump", kFakeDump, 0755);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin() + ":" + oldPath_).c_str(), 1);
    ::setenv("PANEL_DATA", dir_.sub("data").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("PANEL_DATA");
    for (const char* v : kVars) ::unsetenv(v);
  }

  // The name the client stands in for.
  virtual std::string clientName() const { return "mariadb"; }

  std::string bin() const { return dir_.sub("bin"); }
  std::string client() const { return bin() + "/" + clientName(); }

  // The SQL texts the client was given, in order, without the line feed
  // that ends each.
  std::vector<std::string> sql() const {
    std::vector<std::string> out;
    std::string current;
    bool in = false;
    for (const auto& line : base::Split(testenv::ReadText(bin() + "/calls.log"), "\n")) {
      if (line.rfind("ARGS ", 0) == 0) {
        EXPECT_EQ(line, "ARGS --batch --skip-column-names") << "the client's arguments";
        in = true;
        current.clear();
      } else if (line == "----" && in) {
        out.push_back(current);
        in = false;
      } else if (in) {
        current += (current.empty() ? "" : "\n") + line;
      }
    }
    return out;
  }

  std::string dumpCalls() const { return testenv::ReadText(bin() + "/dump.log"); }

  testenv::TempDir dir_;

 private:
  static constexpr const char* kVars[] = {"FAKE_SQL_FAIL", "FAKE_SQL_COUNTS", "FAKE_SQL_SIZES",
                                          "FAKE_SQL_VERSION", "FAKE_SQL_TABLES", "FAKE_DUMP_FILE", "FAKE_DUMP_ERR",
                                          "FAKE_DUMP_EXIT", "FAKE_DUMP_SLEEP"};
  std::string oldPath_;
};

}  // namespace hostagent_test
