// The database actions against a stand-in client: the SQL they send, what a
// failure takes back, how the sizes are read, and that every text begins by
// dropping NO_BACKSLASH_ESCAPES from the session.
#include "hosting/hostagent/db/databases.h"

#include <gtest/gtest.h>

#include "hosting/hostagent/db/sql.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/db/fake_client.h"

namespace hostagent {
namespace {

using hostagent_test::FakeClient;

// Runs the create, password, delete and size actions against a fake SQL client that keeps each
// text it receives, then compares those texts in the order sent. The FAKE_SQL variables choose
// what the client answers and which statement fails: a text containing the FAKE_SQL_FAIL words
// ends in an error. The helpers below check and cut off the sql_mode line, so the expected values
// hold the statements alone. The log grows over a test, so loops that count texts clear it before
// each round.
const std::string kPrefix = std::string(base::TrimRight(kSQLModePrefix, "\n"));

// The statements of a text after the sql_mode line.
std::string body(const std::string& text) {
  EXPECT_EQ(text.rfind(kPrefix + "\n", 0), 0u) << "starts with the sql_mode line: " << text;
  // A failed EXPECT does not stop the function, and substr throws when the start lies beyond the
  // end; the min turns a text that is too short into an empty body instead.
  return text.substr(std::min(text.size(), kPrefix.size() + 1));
}

std::vector<std::string> bodies(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(body(t));
  return out;
}

class Databases : public FakeClient {};

TEST_F(Databases, CreateChecksThenMakesDatabaseUserAndGrant) {
  ASSERT_FALSE(createDatabase("a_b", "a_b", "it's a \\ secret"));
  // The database name is escaped in the GRANT only, because there "_" is a wildcard for one
  // character: an unescaped a_b would also grant rights on a database named axb. In the password
  // the quote and the backslash each get a backslash, which the server reads as an escape only
  // while NO_BACKSLASH_ESCAPES is off.
  EXPECT_EQ(bodies(sql()), (std::vector<std::string>{
                               "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='a_b'; "
                               "SELECT COUNT(*) FROM mysql.user WHERE user='a_b';",
                               "CREATE DATABASE `a_b` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;",
                               "CREATE USER 'a_b'@'localhost' IDENTIFIED BY 'it\\'s a \\\\ secret';",
                               "GRANT ALL PRIVILEGES ON `a\\_b`.* TO 'a_b'@'localhost';\nFLUSH PRIVILEGES;",
                           }));
}

TEST_F(Databases, NamesAndPasswordsAreCheckedBeforeMariaDBIsAsked) {
  const struct {
    // Each row breaks one rule and keeps the other values valid: a name of 1 character, a user of
    // 33 where 32 is the limit, a password of 4, and a line break inside a password of sufficient
    // length.
    std::string name, user, password, error;
  } cases[] = {
      {"x", "shop", "0123456789", "Datenbankname: 2–48 Zeichen, Kleinbuchstaben, Ziffern und _ , beginnt mit einem Buchstaben"},
      {"shop", std::string(33, 'u'), "0123456789",
       "Benutzername: 2–32 Zeichen, Kleinbuchstaben, Ziffern und _ , beginnt mit einem Buchstaben"},
      {"shop", "shop", "kurz", "Passwort muss 10–128 Zeichen haben"},
      {"shop", "shop", "zeilen\numbruch", "Passwort enthält ungültige Zeichen"},
  };
  for (const auto& c : cases) {
    const base::Error e = createDatabase(c.name, c.user, c.password);
    EXPECT_EQ(e ? e.text() : "", c.error);
  }
  EXPECT_TRUE(sql().empty());
}

TEST_F(Databases, ExistingDatabaseOrUserChangesNothing) {
  const struct {
    // The client's answer to the check, one count per line: databases first, then users. Any count
    // above zero blocks, as the 2 in the second row shows.
    const char* counts;
    const char* error;
  } cases[] = {{"1\n0", "Datenbank shop existiert bereits"}, {"0\n2", "Benutzer shopuser existiert bereits"}};
  for (const auto& c : cases) {
    ::setenv("FAKE_SQL_COUNTS", c.counts, 1);
    // The log would otherwise still hold the check from the previous round, and the size below
    // would be 2.
    testenv::RemoveAll(bin() + "/calls.log");
    const base::Error e = createDatabase("shop", "shopuser", "0123456789");
    EXPECT_EQ(e ? e.text() : "", c.error);
    EXPECT_EQ(sql().size(), 1u) << "only the check ran";
  }
}

TEST_F(Databases, UnreachableServerStopsBeforeCreating) {
  ::setenv("FAKE_SQL_FAIL", "information_schema", 1);
  const base::Error e = createDatabase("shop", "shop", "0123456789");
  // Only a failure of the check gets the "nicht erreichbar" prefix; a later step that fails
  // returns the client's message as it is, as the next test shows.
  EXPECT_EQ(e.text(), "MariaDB nicht erreichbar: " + client() + ": ERROR 1396 (HY000) at line 2: information_schema");
  EXPECT_EQ(sql().size(), 1u);
}

// A failed step takes back exactly what this call made before it: a
// database or user that someone else made at the same moment stays.
TEST_F(Databases, FailedCreationDropsOnlyWhatItMade) {
  // The clean-up grows with the progress made: nothing after a failed CREATE DATABASE, the
  // database after a failed CREATE USER, both after a failed GRANT. None of the DROP texts
  // contains the failing words, so the fake client lets them through.
  const struct {
    const char* failAt;
    std::vector<std::string> after;  // statements after the failing one
  } cases[] = {
      {"CREATE DATABASE", {}},
      {"CREATE USER", {"DROP DATABASE IF EXISTS `shop`;"}},
      {"GRANT ALL", {"DROP DATABASE IF EXISTS `shop`; DROP USER IF EXISTS 'shop'@'localhost';"}},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_SQL_FAIL", c.failAt, 1);
    testenv::RemoveAll(bin() + "/calls.log");
    const base::Error e = createDatabase("shop", "shop", "0123456789");
    EXPECT_EQ(e.text(), client() + ": ERROR 1396 (HY000) at line 2: " + c.failAt);
    std::vector<std::string> sent = bodies(sql());
    // Finds the text that failed so that what follows it is the clean-up. For "GRANT ALL" the
    // check, the database and the user come first, so the index is 3 and the clean-up starts at 4.
    size_t failing = 0;
    while (failing < sent.size() && sent[failing].find(c.failAt) == std::string::npos) ++failing;
    // Must be fatal: without a match the iterator below would start past the end of the list.
    ASSERT_LT(failing, sent.size()) << c.failAt;
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(failing) + 1, sent.end()), c.after) << c.failAt;
  }
}

TEST_F(Databases, OddCheckOutputSkipsTheCheck) {
  ::setenv("FAKE_SQL_COUNTS", "", 1);
  EXPECT_FALSE(createDatabase("shop", "shop", "0123456789"));
  // The check, the database, the user and the grant: unreadable counts do not hold up the
  // creation.
  EXPECT_EQ(sql().size(), 4u);
}

TEST_F(Databases, PasswordChangeQuotesTheSecret) {
  // The quote inside the password is escaped, so the DROP after it stays part of the string and is
  // never a statement of its own.
  ASSERT_FALSE(setDBPassword("shop", "neu' ; DROP DATABASE x; --"));
  EXPECT_EQ(bodies(sql()), std::vector<std::string>{"ALTER USER 'shop'@'localhost' IDENTIFIED BY 'neu\\' ; DROP "
                                                    "DATABASE x; --';\nFLUSH PRIVILEGES;"});
  EXPECT_EQ(setDBPassword("Shop", "0123456789").text(), "ungültiger Benutzer");
  EXPECT_EQ(setDBPassword("shop", "kurz").text(), "Passwort muss 10–128 Zeichen haben");
  ::setenv("FAKE_SQL_FAIL", "ALTER USER", 1);
  EXPECT_EQ(setDBPassword("shop", "0123456789").text(), client() + ": ERROR 1396 (HY000) at line 2: ALTER USER");
}

TEST_F(Databases, SizesPerSchemaFromTabSeparatedLines) {
  ::setenv("FAKE_SQL_SIZES", "shop\t16384\nblog\t0\nodd line here\nbad\tx12\nmysql\t2637824\n", 1);
  // A line without a tab is skipped, while a size that is no number keeps its schema with 0.
  // System schemas such as mysql are not filtered out.
  EXPECT_EQ(dbSizes(), (std::map<std::string, int64_t>{{"shop", 16384}, {"blog", 0}, {"bad", 0}, {"mysql", 2637824}}));
  ::setenv("FAKE_SQL_FAIL", "GROUP BY", 1);
  // A failed query gives an empty map, so a caller cannot tell it from a server without sizes.
  EXPECT_TRUE(dbSizes().empty());
}

class OlderClient : public FakeClient {
 protected:
  std::string clientName() const override { return "mysql"; }
};

TEST_F(OlderClient, WithoutMariadbOnThePathMysqlIsUsed) {
  ::setenv("PATH", bin().c_str(), 1);  // the machine's own mariadb stays out of sight
  EXPECT_EQ(sqlClient(), "mysql");
  auto r = runSQL("SELECT VERSION();");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "10.11.6-MariaDB-0+deb12u1");
  ::setenv("FAKE_SQL_FAIL", "VERSION", 1);
  EXPECT_EQ(runSQL("SELECT VERSION();").err.text(), "mysql: ERROR 1396 (HY000) at line 2: VERSION");
}

class DatabasesTestMode : public hostagent_test::TestMode {};

TEST_F(DatabasesTestMode, ActionsSucceedWithoutMariaDB) {
  ::setenv("PANEL_DATA", "/srv/kovra-data", 1);
  // In test mode the actions report what they would do on stderr, so the capture has to start
  // before the first of them.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(createDatabase("shop", "shop", "0123456789"));
  EXPECT_FALSE(setDBPassword("shop", "0123456789"));
  auto archive = deleteDatabase("shop", "shop");
  const std::string logged = testing::internal::GetCapturedStderr();
  ::unsetenv("PANEL_DATA");
  // Fatal checks wait until the capture has ended and PANEL_DATA is removed, because an early
  // return would leave both in place for later tests.
  ASSERT_FALSE(archive.err);
  EXPECT_TRUE(archive.value.rfind("/srv/kovra-data/db-archive/shop-", 0) == 0) << archive.value;
  EXPECT_NE(logged.find("[test] sichere Datenbank shop nach " + archive.value), std::string::npos) << logged;
  EXPECT_EQ(logged.find("IDENTIFIED BY"), std::string::npos) << "SQL and passwords stay out of the log";
  EXPECT_TRUE(dbSizes().empty());
}

}  // namespace
}  // namespace hostagent
