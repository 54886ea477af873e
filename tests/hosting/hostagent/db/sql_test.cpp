// SQL quoting, the name and password rules of databases and their users.
#include "hosting/hostagent/db/sql.h"

#include <gtest/gtest.h>

#include "hosting/hostagent/db/databases.h"

namespace hostagent {
namespace {

TEST(SQL, StringLiteralsEscapeQuotesAndBackslashesOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'", "'\\\\\\''"},
      {"pw' ; CREATE DATABASE injected; -- x", "'pw\\' ; CREATE DATABASE injected; -- x'"},
      {"\"grüße\"%_", "'\"grüße\"%_'"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlString(c.in), c.out) << c.in;
}

// The text is trimmed before the last line is picked, so the two line breaks after drei do not
// yield an empty line.
TEST(SQL, LastLineOfTrimmedText) {
  EXPECT_EQ(lastLine(""), "");
  EXPECT_EQ(lastLine("  eins  "), "eins");
  EXPECT_EQ(lastLine("eins\nzwei\ndrei\n\n"), "drei");
  EXPECT_EQ(lastLine("warning\nmariadb-dump: Got error: 1049: Unknown database 'x'\n"),
            "mariadb-dump: Got error: 1049: Unknown database 'x'");
}

TEST(SQL, NamesOfDatabasesAndUsers) {
  // The longest names allowed: 48 characters for a database, 32 for a user. One more is refused in
  // each case.
  const std::string name48 = "d" + std::string(47, 'x');
  const std::string user32 = "u" + std::string(31, '9');
  EXPECT_TRUE(validDBName(name48));
  EXPECT_FALSE(validDBName(name48 + "x"));
  EXPECT_TRUE(validDBUser(user32));
  EXPECT_FALSE(validDBUser(user32 + "9"));
  for (const char* ok : {"ab", "shop_db", "a_1"}) EXPECT_TRUE(validDBName(ok) && validDBUser(ok)) << ok;
  // A name needs two characters or more, starts with a lower-case letter and goes on with
  // lower-case letters, digits or underscores. The trailing line break is listed because a pattern
  // ending in $ could let it pass.
  for (const char* bad : {"a", "1ab", "_ab", "Shop", "shop-db", "shop db", "shop.db", "sh`op", "shop\n", ""}) {
    EXPECT_FALSE(validDBName(bad)) << bad;
    EXPECT_FALSE(validDBUser(bad)) << bad;
  }
  // In a GRANT the underscore of a database name matches any single character. Without the
  // backslash, rights on a_b would also cover axb.
  EXPECT_EQ(grantName("a_b_c"), "a\\_b\\_c");
}

TEST(SQL, PasswordRulesCountBytesAndRefuseControlCharacters) {
  const std::string umlaut = "ä";  // two bytes
  std::string u64, u65;
  // 64 times two bytes gives 128, the upper limit. One more umlaut makes 130 bytes and is refused,
  // though it is just 65 characters.
  for (int i = 0; i < 64; ++i) u64 += umlaut;
  u65 = u64 + umlaut;
  // The entries with control characters are at least 10 bytes long, so the length rule cannot hide
  // the character rule. The nul entry passes its length of 11, as the constructor would otherwise
  // stop at the zero byte. The literal after \x7f is split because d and e would be read as
  // further hex digits.
  const struct {
    std::string password;
    std::string error;
  } cases[] = {
      {"0123456789", ""},
      {"012345678", "Passwort muss 10–128 Zeichen haben"},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "Passwort muss 10–128 Zeichen haben"},
      {u64, ""},
      {u65, "Passwort muss 10–128 Zeichen haben"},
      {"with\ttab12", "Passwort enthält ungültige Zeichen"},
      {"with\nline12", "Passwort enthält ungültige Zeichen"},
      {"with\x7f" "del12", "Passwort enthält ungültige Zeichen"},
      {std::string("nul\0byte123", 11), "Passwort enthält ungültige Zeichen"},
      {"it's a \\ secret", ""},
      {"\xff\xfe broken utf8", ""},
  };
  for (const auto& c : cases) {
    const base::Error e = checkDBPassword(c.password);
    EXPECT_EQ(e ? e.text() : "", c.error) << c.password.size() << " bytes";
  }
}

}  // namespace
}  // namespace hostagent
