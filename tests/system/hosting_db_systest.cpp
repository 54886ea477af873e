// Databases on a real MariaDB server that the suite starts itself, driven
// through the real agent as root: users reach exactly their database, a
// password change takes, sizes are read, a deletion leaves a dump that
// restores the database, a password crafted to break out of its literal
// stays a password even with NO_BACKSLASH_ESCAPES on; SQL imports through
// the panel (a chunked upload resumed after a dropped connection, compared
// table by table; a cancellation mid-way; a site's file read as its user);
// and phpMyAdmin from a loopback file server served by the real nginx and
// PHP-FPM on port 8444.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/db/db_server.h"
#include "hosting/hostagent/db/phpmyadmin.h"
#include "support/agent_process.h"
#include "support/gzip_text.h"
#include "support/http_client.h"
#include "support/https_server.h"
#include "support/machine.h"
#include "support/mariadb.h"
#include "support/panel_process.h"
#include "support/raw_tls.h"
#include "support/stack.h"
#include "support/tar_fixture.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

namespace json = base::json;
using systest::RootSQL;
using systest::UserSQL;

// Every test here talks to the agent directly, without a panel, and checks the result on the
// server with RootSQL or UserSQL. The tests share one server and one agent, so each uses database
// and user names of its own. A test that changes the whole server (its sql_mode, or stopping it)
// must put that back before its first fatal assertion.
class DatabasesSystem : public systest::StackTest<DatabasesSystem> {
 protected:
  static void SetUpTestSuite() {
    // The empty string returned by the setup function means success; a text would be the reason
    // why the suite cannot run.
    stack = systest::Stack::Open({.asRoot = "starts mariadbd and a real agent"}, systest::kMariaDB, {},
                                 [](systest::Stack& s) {
                                   s.startAgent();
                                   return std::string();
                                 });
  }

  // Returns the error's text, with "" for success, so a test can compare success and an exact
  // refusal in the same way.
  static std::string create(const std::string& name, const std::string& user, const std::string& password) {
    base::Error e = agent::Call("db.create", json::Object().set("name", name).set("user", user).set("password", password));
    return e ? e.text() : "";
  }

  // Where db.delete leaves its dumps, below the agent's own data folder.
  static std::string archiveDir() { return stack->agent().dir().sub("data/db-archive"); }
};

TEST_F(DatabasesSystem, UserReachesExactlyItsOwnDatabase) {
  ASSERT_EQ(create("shop_a", "shop_a", "Geheim-Passwort-1"), "");
  // "_" in a grant is a wildcard: the user of a_b must not reach axb.
  ASSERT_EQ(RootSQL("CREATE DATABASE axb;").status, 0);
  // Names with "_" are legal, so the grant has to escape it: an unescaped a_b would also match
  // axb, which is why axb exists before this user does.
  ASSERT_EQ(create("a_b", "a_b", "Geheim-Passwort-2"), "");
  EXPECT_EQ(UserSQL("shop_a", "Geheim-Passwort-1",
                    "USE shop_a; CREATE TABLE t (id INT, s TEXT); INSERT INTO t VALUES (1, 'ä'); SELECT COUNT(*) FROM t;")
                .output,
            "1");
  // The client ends with a non-zero status when USE is refused, so the status alone tells whether
  // the grant reaches a database.
  EXPECT_NE(UserSQL("shop_a", "Geheim-Passwort-1", "USE a_b;").status, 0);
  EXPECT_NE(UserSQL("a_b", "Geheim-Passwort-2", "USE axb;").status, 0);
  EXPECT_EQ(UserSQL("a_b", "Geheim-Passwort-2", "USE a_b; CREATE TABLE x (i INT);").status, 0);
  EXPECT_NE(UserSQL("shop_a", "falsch-falsch", "SELECT 1;").status, 0);
  EXPECT_EQ(RootSQL("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                    "WHERE SCHEMA_NAME='shop_a';")
                .output,
            "utf8mb4\tutf8mb4_unicode_ci");
  // The whole output is compared, so a second account for the same user under another host would
  // add a line and fail here.
  EXPECT_EQ(RootSQL("SELECT host FROM mysql.user WHERE user='shop_a';").output, "localhost");
}

TEST_F(DatabasesSystem, PasswordChangeTakesAndQuotesReachTheServerIntact) {
  ASSERT_EQ(create("pw_db", "pw_user", "Erstes-Passwort-1"), "");
  const std::string tricky = "it's a \\ path \"x\"";
  ASSERT_FALSE(agent::Call("db.password", json::Object().set("user", "pw_user").set("password", tricky)));
  EXPECT_NE(UserSQL("pw_user", "Erstes-Passwort-1", "SELECT 1;").status, 0);
  EXPECT_EQ(UserSQL("pw_user", tricky, "SELECT 1;").output, "1");
  // Four characters, below the minimum of ten, so the agent refuses with its own message.
  base::Error refused = agent::Call("db.password", json::Object().set("user", "pw_user").set("password", "kurz"));
  EXPECT_EQ(refused.text(), "Passwort muss 10–128 Zeichen haben");
}

TEST_F(DatabasesSystem, SizesAndStatusFromTheServer) {
  ASSERT_EQ(create("size_db", "size_db", "Groesse-Passwort-1"), "");
  // 60000 characters stay below the 65535 bytes a TEXT column holds. InnoDB reports sizes as
  // estimates in whole pages, so the test asks only for more than zero, not for an exact figure.
  const systest::Ran filled =
      RootSQL("CREATE TABLE size_db.t (s TEXT) ENGINE=InnoDB; INSERT INTO size_db.t VALUES (REPEAT('x', 60000));");
  ASSERT_EQ(filled.status, 0) << filled.output;
  std::map<std::string, int64_t> sizes;
  ASSERT_FALSE(agent::CallResult("db.sizes", sizes));
  // Checked before the lookup below, because operator[] would insert a zero for a missing name and
  // hide that the database was not listed at all.
  ASSERT_TRUE(sizes.count("size_db"));
  EXPECT_GT(sizes["size_db"], 0);
  hostagent::DBStatus st;
  ASSERT_FALSE(agent::CallResult("db.status", st));
  EXPECT_TRUE(st.Installed);
  EXPECT_TRUE(st.Running);
  EXPECT_NE(st.Version.find("MariaDB"), std::string::npos) << st.Version;
}

TEST_F(DatabasesSystem, DeletionDumpRestoresTheDatabase) {
  ASSERT_EQ(create("keep_me", "keep_me", "Sicherung-Passwort-1"), "");
  // The rows carry an escaped quote and non-ASCII letters, and the view depends on the table, so
  // the dump has to keep quoting, character set and view definition to pass the comparison at the
  // end.
  ASSERT_EQ(RootSQL("CREATE TABLE keep_me.t (id INT PRIMARY KEY, s TEXT);"
                    "INSERT INTO keep_me.t VALUES (1, 'eins'), (2, 'zwei \\' mit Quote'), (3, 'grüße');"
                    "CREATE VIEW keep_me.v AS SELECT id FROM keep_me.t WHERE id > 1;")
                .status,
            0);
  // Run before the deletion and again after the restore. ORDER BY keeps the table's rows
  // comparable, as SQL promises no order without it.
  const std::string query = "SELECT * FROM keep_me.t ORDER BY id; SELECT * FROM keep_me.v;";
  const std::string before = RootSQL(query).output;
  ASSERT_FALSE(before.empty());

  json::Object reply;
  ASSERT_FALSE(agent::Call("db.delete", json::Object().set("name", "keep_me").set("user", "keep_me"), reply));
  std::string archive;
  // The member holds raw JSON text, so it is decoded once more to get the path without quotes and
  // escapes.
  ASSERT_FALSE(json::Unmarshal(reply.members().at("archive").text, archive));
  // rfind with position 0 is a prefix test. What follows the dash in the file name is left open.
  EXPECT_EQ(archive.rfind(archiveDir() + "/keep_me-", 0), 0u) << archive;
  EXPECT_EQ(RootSQL("SHOW DATABASES LIKE 'keep_me';").output, "");
  EXPECT_EQ(RootSQL("SELECT COUNT(*) FROM mysql.user WHERE user='keep_me';").output, "0");
  auto file = systest::OwnerOf(archive);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->user, "root");
  // The dump holds the full content of the database, so neither the file nor its folder may be
  // open to other local users.
  EXPECT_EQ(file->mode, 0600u);
  EXPECT_EQ(systest::OwnerOf(archiveDir())->mode, 0700u);

  const std::string dump = testenv::GunzipFile(archive);
  // SQL from the dump program does not begin with "<". Such a text is no dump and must not be fed
  // to the server as root.
  ASSERT_EQ(dump.rfind("<", 0), std::string::npos) << dump;
  // The database is gone by now and none is named here, so the dump itself must create and select
  // it.
  const systest::Ran restored = RootSQL(dump);
  ASSERT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(RootSQL(query).output, before);
}

// The agent has to dump before it drops anything: when the dump fails, the deletion ends there and
// the account, which does exist, must still be in place.
TEST_F(DatabasesSystem, DeletingADatabaseMariaDBDoesNotKnowDropsNothing) {
  ASSERT_EQ(RootSQL("CREATE USER 'lonely'@'localhost' IDENTIFIED BY 'Einsam-Passwort-1';").status, 0);
  base::Error e = agent::Call("db.delete", json::Object().set("name", "not_here").set("user", "lonely"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("Sicherung fehlgeschlagen: ", 0), 0u) << e.text();
  EXPECT_NE(e.text().find("not_here"), std::string::npos) << e.text();
  EXPECT_EQ(RootSQL("SELECT COUNT(*) FROM mysql.user WHERE user='lonely';").output, "1");
  std::vector<std::string> left;
  // When the archive folder does not exist yet, opendir gives null and the list stays empty, which
  // also counts as no dump left.
  if (DIR* d = ::opendir(archiveDir().c_str())) {
    while (struct dirent* f = ::readdir(d)) {
      if (std::string(f->d_name).rfind("not_here", 0) == 0) left.push_back(f->d_name);
    }
    ::closedir(d);
  }
  EXPECT_TRUE(left.empty()) << "no partial dump is left";
}

TEST_F(DatabasesSystem, NamesTakenInMariaDBAreRefusedAndNothingChanges) {
  ASSERT_EQ(create("dup_db", "dup_db", "Doppelt-Passwort-1"), "");
  // Only the database name is taken here; the user is new. The check further down that other_user
  // does not exist shows that the refusal came before, or undid, the creation of the account.
  EXPECT_EQ(create("dup_db", "other_user", "Doppelt-Passwort-1"), "Datenbank dup_db existiert bereits");
  // This account has the host '%', while the agent creates its users at localhost. The server
  // would accept both side by side, so the refusal must go by the user name alone.
  ASSERT_EQ(RootSQL("CREATE USER 'elsewhere'@'%' IDENTIFIED BY 'Anderswo-Passwort-1';").status, 0);
  EXPECT_EQ(create("fresh_db", "elsewhere", "Anderswo-Passwort-1"), "Benutzer elsewhere existiert bereits");
  EXPECT_EQ(RootSQL("SHOW DATABASES LIKE 'fresh_db';").output, "");
  EXPECT_EQ(RootSQL("SELECT COUNT(*) FROM mysql.user WHERE user='other_user';").output, "0");
}

// With NO_BACKSLASH_ESCAPES a backslash is an ordinary character, so the
// backslash before a quote no longer escapes it: without the session's own
// sql_mode the password below would end its literal and run the rest as
// root.
TEST_F(DatabasesSystem, CraftedPasswordStaysAPasswordUnderNoBackslashEscapes) {
  // Kept so that the server's mode can be put back exactly, whatever it was.
  const std::string mode = RootSQL("SELECT @@GLOBAL.sql_mode;").output;
  // A global sql_mode applies to sessions opened from now on, so the connections opened for the
  // calls below start with it.
  ASSERT_EQ(RootSQL("SET GLOBAL sql_mode=CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');").status, 0);
  // Traced with the mode on: if the quote were sent as \', the literal would end after pw\, CREATE
  // DATABASE would run as a statement of its own, and "-- x" would comment out the closing quote.
  // A database called injected is thus the visible sign of wrong quoting.
  const std::string crafted = "pw' ; CREATE DATABASE injected; -- x";
  const std::string created = create("inj_db", "inj_db", crafted);
  const std::string crafted2 = "pw2' ; CREATE DATABASE injected2; -- y";
  base::Error changed = agent::Call("db.password", json::Object().set("user", "inj_db").set("password", crafted2));
  // The pattern covers both names, injected from the creation and injected2 from the password
  // change.
  const std::string injected = RootSQL("SHOW DATABASES LIKE 'injected%';").output;
  // Logging in with the full text proves that the password was stored literally, not cut off at
  // its quote.
  const systest::Ran login = UserSQL("inj_db", crafted2, "SELECT 1;");
  // The results are collected first and judged only after the mode is restored, as a fatal
  // assertion in between would leave the changed mode to the later tests.
  ASSERT_EQ(RootSQL("SET GLOBAL sql_mode='" + mode + "';").status, 0);
  EXPECT_EQ(created, "");
  EXPECT_FALSE(changed) << changed.text();
  EXPECT_EQ(injected, "");
  EXPECT_EQ(login.output, "1");
}

// With the server down, db.sizes and db.status still succeed, with an empty object and an empty
// version, while a creation must fail and say why.
TEST_F(DatabasesSystem, StoppedServerGivesNoSizesAndRefusesCreation) {
  stack->mariadb().stop();
  json::Raw sizes;
  base::Error e = agent::CallRaw("db.sizes", nullptr, &sizes);
  const std::string refused = create("late_db", "late_db", "Spaet-Passwort-1");
  hostagent::DBStatus st;
  base::Error se = agent::CallResult("db.status", st);
  // Started again before any result is judged, so a failed expectation does not leave the other
  // tests without a server. A false value is the absence of an error.
  ASSERT_FALSE(stack->mariadb().start());
  EXPECT_FALSE(e);
  EXPECT_EQ(sizes.text, "{}");
  EXPECT_EQ(refused.rfind("MariaDB nicht erreichbar: ", 0), 0u) << refused;
  EXPECT_FALSE(se);
  EXPECT_EQ(st.Version, "");
}

// ---- SQL imports through the panel -----------------------------------------

const char* const kImportSite = "kovra-import.test";
// The site's record in the store names no user, so this must be the name derived from the domain:
// "w_" and then the domain with dots and dashes turned into underscores.
const char* const kImportUser = "w_kovra_import_test";

// Gives a string member decoded and any other kind as its raw JSON, so an object such as
// {"bytes":5} can be compared as text. A body that is no JSON object, or lacks the key, gives
// "<absent>", which equals no status the tests expect.
std::string jsonMember(const std::string& body, const std::string& key) {
  json::Object o;
  if (json::Unmarshal(body, o) || !o.has(key)) return "<absent>";
  std::string s;
  return json::Unmarshal(o.members().at(key).text, s) ? o.members().at(key).text : s;
}

// These tests go through the panel's HTTP interface: a request starts an import as a job, waitJob
// polls it to its end, and RootSQL shows what reached the server. importUsers and optionFiles then
// check that the temporary account and file of the import are gone, whether it succeeded, failed
// or was cancelled.
class ImportSystem : public systest::PanelTest<ImportSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "starts mariadbd, a real agent and a site user", .tools = {"useradd", "runuser"}},
        systest::kMariaDB, {kImportUser}, [](systest::Stack& s) -> std::string {
          auto& panel = s.startPanel();
          // A site of its own: its user, its folder and the panel's record;
          // the web servers play no part in an import.
          systest::RemoveUserIfPresent(kImportUser);
          // An account left by an aborted run would make useradd fail, hence the removal just
          // before. No home is created because the site's folder is made by hand below.
          if (systest::RunTool("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kImportUser})
                  .status != 0) {
            return "useradd failed";
          }
          // Mode 0750 with the site's user as owner and group: that user reaches the folder, other
          // ordinary users do not.
          const std::string root = s.www() + "/" + kImportSite;
          ::mkdir(s.www().c_str(), 0755);
          ::mkdir(root.c_str(), 0750);
          (void)systest::RunTool("chown", {std::string(kImportUser) + ":" + kImportUser, root});
          // The import requests name the site by its domain, so the panel needs a record of it.
          // The list is sorted again because push_back puts the new entry at the end.
          panel.editStore([](store::Data& d) {
            store::Domain site;
            site.Name = kImportSite;
            site.PHP = "8.2";
            d.Domains.push_back(site);
            d.SortDomains();
          });
          return "";
        });
  }

  // An upload lies here under its id, with a companion file of the same name plus .json.
  std::string imports() const { return stack->panel().dir().sub("data/imports"); }
  // Takes a path relative to the site's folder, the same form that the "path" member of an import
  // request has.
  std::string siteFile(const std::string& rel) const {
    return stack->www() + "/" + kImportSite + "/" + rel;
  }

  // A fatal assertion leaves only this helper, not the calling test: the test is marked as failed
  // but goes on to its next line.
  void createDB(const std::string& name) {
    auto made = c->post("/api/databases", R"({"name":")" + name + R"("})");
    ASSERT_EQ(made.status, 201) << made.body;
  }

  // Polls 1200 times with 50 ms between, about a minute, and returns the body of the first reply
  // that does not say "running". The text for a timeout is no JSON, so jsonMember turns it into
  // "<absent>" and the caller's status check fails.
  std::string waitJob(const std::string& job) {
    for (int i = 0; i < 1200; ++i) {
      auto r = c->get("/api/jobs/" + job);
      if (jsonMember(r.body, "status") != "running") return r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "<still running>";
  }

  // Counts the temporary accounts by their pattern, "imp_" and eight lower-case letters or digits.
  // In REGEXP the "_" stands for itself, unlike in LIKE, and the anchors keep a name such as
  // import_db out of the count.
  static std::string importUsers() {
    return RootSQL("SELECT COUNT(*) FROM mysql.user WHERE user REGEXP '^imp_[a-z0-9]{8}$';").output;
  }

  // Counts files named import-*.cnf in the temporary folder, taken from this process's TMPDIR or
  // else /tmp. The condition adds 1 or 0 for each entry.
  static size_t optionFiles() {
    size_t n = 0;
    const char* tmp = std::getenv("TMPDIR");
    if (DIR* d = ::opendir(tmp && *tmp ? tmp : "/tmp")) {
      while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        n += name.rfind("import-", 0) == 0 && name.ends_with(".cnf");
      }
      ::closedir(d);
    }
    return n;
  }
};

// Every table's rows in a fixed order, and the view's. The view runs with
// its invoker's rights: its definer after a clean import is the temporary
// account, which is gone once the import ends.
std::vector<std::string> contents(const std::string& db) {
  std::vector<std::string> out;
  // The blobs are read as HEX because their raw bytes include NUL, line feed and carriage return,
  // which would blur a comparison of the client's line output.
  for (const std::string& query : {"SELECT * FROM " + db + ".customers ORDER BY id;",
                                   "SELECT * FROM " + db + ".orders ORDER BY id;",
                                   "SELECT id, HEX(data) FROM " + db + ".blobs ORDER BY id;",
                                   "SELECT * FROM " + db + ".big_customers ORDER BY id;"}) {
    const systest::Ran r = RootSQL(query);
    // The status goes in front, so a query that failed cannot pass for a table without rows.
    out.push_back(std::to_string(r.status) + "\n" + r.output);
  }
  return out;
}

// Where two texts part, for a readable failure.
std::string firstDifference(const std::string& a, const std::string& b) {
  // Ends at the first differing byte, or at the length of the shorter text when that one is the
  // beginning of the other.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Starts 80 bytes before the difference for context, or at 0 when there are fewer. A difference
  // at byte 100 shows bytes 20 to 219 of both texts.
  const size_t from = i < 80 ? 0 : i - 80;
  return "at byte " + std::to_string(i) + ": «" + a.substr(from, 200) + "» vs «" + b.substr(from, 200) + "»";
}

TEST_F(ImportSystem, UploadResumedAfterADroppedConnectionArrivesTableByTable) {
  // The source has what a careless import loses: a foreign key that fixes the order of the tables,
  // a blob with NUL and quote bytes, and a view, which needs its table and names a definer.
  ASSERT_EQ(RootSQL("CREATE DATABASE src_db;"
                    "CREATE TABLE src_db.customers (id INT PRIMARY KEY, name VARCHAR(100), note TEXT) ENGINE=InnoDB;"
                    "CREATE TABLE src_db.orders (id INT PRIMARY KEY, customer INT, total DECIMAL(10,2),"
                    " FOREIGN KEY (customer) REFERENCES src_db.customers(id)) ENGINE=InnoDB;"
                    "CREATE TABLE src_db.blobs (id INT PRIMARY KEY, data LONGBLOB);"
                    "CREATE SQL SECURITY INVOKER VIEW src_db.big_customers AS SELECT id, name FROM src_db.customers WHERE id > 500;"
                    "INSERT INTO src_db.blobs VALUES (1, UNHEX('00FF0A0D5C27')), (2, REPEAT('b', 300000));")
                .status,
            0);
  // One INSERT with 2000 rows. In SQL the first row's name reads Kunde ' 1 Grüße, and its note
  // contains a real line break and a tab. The orders follow afterwards, since their foreign key
  // needs the customers to exist.
  std::string rows = "INSERT INTO src_db.customers VALUES ";
  for (int i = 1; i <= 2000; ++i) {
    rows += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 'Kunde \\' " + std::to_string(i) +
            " Grüße', 'Zeile\\nzwei\\ttab')";
  }
  ASSERT_EQ(RootSQL(rows + "; INSERT INTO src_db.orders SELECT id, id, id * 1.5 FROM src_db.customers;").status, 0);
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(120);
  // With --databases the dump contains CREATE DATABASE and USE src_db. An import that obeyed them
  // would write into the source again and leave import_db empty.
  const base::ProcessResult dumped =
      base::RunProcess("mariadb-dump", {"--databases", "src_db", "--routines", "--triggers"}, opts);
  ASSERT_TRUE(dumped.failure.empty()) << dumped.output;
  const std::string dump = dumped.output;
  ASSERT_NE(dump.find("USE `src_db`"), std::string::npos) << "the dump switches databases";
  ASSERT_NE(dump.find("DEFINER="), std::string::npos) << "the view names its definer";

  createDB("import_db");
  // Not part of the dump, so only the "drop" option of the finish request can make it disappear.
  ASSERT_EQ(RootSQL("CREATE TABLE import_db.old_table (i INT);").status, 0);
  auto started = c->post("/api/databases/import_db/import/start",
                         R"({"file":"src.sql","size":)" + std::to_string(dump.size()) + "}");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = jsonMember(started.body, "id");
  const std::string url = "/api/databases/import_db/import/" + id + "/chunk?offset=";
  const size_t slice = 64 * 1024;
  // The position follows what the server says it has received, not what was sent. That is what
  // lets the upload resume after the loss below.
  size_t pos = 0;
  bool dropped = false;
  while (pos < dump.size()) {
    // Happens once, at the first slice from the middle on. For a dump of 400000 bytes, the slices
    // at 0, 65536, 131072 and 196608 go whole and the one at 262144 is cut.
    if (!dropped && pos >= dump.size() / 2) {
      // Half a chunk, then the connection goes.
      dropped = true;
      // The raw connection knows nothing of the client's session, so its cookies are written into
      // the request by hand.
      std::string cookies;
      for (const auto& [k, v] : c->cookies) cookies += k + "=" + v + "; ";
      testenv::RawTLS raw(stack->panel().port());
      ASSERT_TRUE(raw.ok());
      const std::string part = dump.substr(pos, slice / 2);
      // The header announces 65536 bytes but only 32768 follow, so the server is left with an
      // unfinished request when the connection closes.
      ASSERT_TRUE(raw.send("POST " + url + std::to_string(pos) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "X-Requested-With: panel\r\nCookie: " + cookies +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(slice) + "\r\n\r\n" + part));
      // The position stays as it was, because the sender cannot know how much arrived; the next
      // request asks from the old offset.
      continue;
    }
    auto r = c->post(url + std::to_string(pos), dump.substr(pos, slice), {{"Content-Type", "application/octet-stream"}});
    // Both replies carry the count of bytes received, and 409 is the normal answer to an offset
    // that does not fit. Had the half slice at 262144 been kept, the answer would be 409 with
    // 294912, and the upload would go on from there.
    if (r.status == 200 || r.status == 409) {
      const std::string received = jsonMember(r.body, "received");
      ASSERT_NE(received, "<absent>") << r.body;
      pos = std::stoul(received);
      continue;
    }
    FAIL() << r.status << " " << r.body;
  }
  // Guards the test itself: without the cut, the rest would prove only an ordinary upload.
  EXPECT_TRUE(dropped);
  // Compared before the finish request, as the import removes the file when it is through.
  ASSERT_EQ(testenv::ReadText(imports() + "/" + id), dump) << "the upload arrived whole and in order";

  auto finished =
      c->post("/api/databases/import_db/import/" + id + "/finish", R"({"drop":true,"clean":true})");
  ASSERT_EQ(finished.status, 202) << finished.body;
  const std::string end = waitJob(jsonMember(finished.body, "job"));
  ASSERT_EQ(jsonMember(end, "status"), "done") << end;
  EXPECT_NE(jsonMember(end, "log").find("CREATE DATABASE/USE-Anweisungen übersprungen"), std::string::npos) << end;
  // The byte count must be that of the whole dump, including the statements that were skipped.
  EXPECT_EQ(jsonMember(end, "result"), R"({"bytes":)" + std::to_string(dump.size()) + "}");

  const std::vector<std::string> want = contents("src_db"), got = contents("import_db");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // An empty result is just "0" and a line break, two characters. Without this check an empty
    // source would match an empty copy and prove nothing.
    EXPECT_GT(want[i].size(), 10u) << want[i];
    EXPECT_TRUE(got[i] == want[i]) << "table " << i << " " << firstDifference(got[i], want[i]);
  }
  EXPECT_EQ(RootSQL("SHOW TABLES FROM import_db LIKE 'old_table';").output, "") << "dropped before the import";
  EXPECT_EQ(RootSQL("SHOW FULL TABLES FROM import_db WHERE Table_type='VIEW';").output, "big_customers\tVIEW");
  EXPECT_EQ(importUsers(), "0");
  EXPECT_EQ(optionFiles(), 0u);
  // The job can be reported as done a moment before its files are removed, so this waits up to 100
  // times 20 ms, two seconds, before the checks.
  for (int i = 0; i < 100 && base::FileExists(imports() + "/" + id + ".json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(base::FileExists(imports() + "/" + id));
  EXPECT_FALSE(base::FileExists(imports() + "/" + id + ".json"));
}

TEST_F(ImportSystem, CancelMidWayKillsTheClientAndLeavesWhatRan) {
  createDB("slow_db");
  // The sleep separates two inserts: row 1 is in before the cancellation, and row 2 may only
  // appear if the import went on.
  const std::string dump = "CREATE TABLE a (i INT);\nINSERT INTO a VALUES (1);\nSELECT SLEEP(60);\nINSERT INTO a VALUES (2);\n";
  testenv::WriteText(siteFile("slow.sql"), dump, 0644);
  auto r = c->post("/api/databases/slow_db/import/file", std::string(R"({"domain":")") + kImportSite +
                                                             R"(","path":"slow.sql","drop":false,"clean":true})");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string job = jsonMember(r.body, "job");
  // Cancelling before the sleep runs would test another case. The query does not count itself in
  // the process list, because its own text begins with SELECT COUNT, not SELECT SLEEP.
  ASSERT_TRUE(systest::WaitFor(
      [] { return RootSQL("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP%';").output == "1"; },
      std::chrono::seconds(60)));
  const auto asked = std::chrono::steady_clock::now();
  auto cancelled = c->post("/api/jobs/" + job + "/cancel", "");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const std::string end = waitJob(job);
  // Well below the 60 seconds of the sleep, so the import cannot have ended by simply waiting for
  // the statement.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  EXPECT_EQ(jsonMember(end, "error"), "Import abgebrochen – die Datenbank kann jetzt unvollständig sein") << end;
  // The row inserted before the cancellation stays, as nothing is rolled back; an output with 2 in
  // it would mean that the client was still feeding the dump.
  EXPECT_EQ(RootSQL("SELECT i FROM slow_db.a;").output, "1");
  EXPECT_EQ(importUsers(), "0");
  EXPECT_EQ(optionFiles(), 0u);
}

TEST_F(ImportSystem, SitesFileIsReadAsTheSitesUser) {
  createDB("site_db");
  ::mkdir(siteFile("backup").c_str(), 0700);
  // File and folder are open to the site's user alone. Root could read them too, so this half
  // shows only that access works; the link further down shows whose rights apply.
  testenv::WriteText(siteFile("backup/site.sql"),
                     "CREATE TABLE t (id INT, s VARCHAR(20));\nINSERT INTO t VALUES (1, 'eins'), (2, 'zwei');\n", 0600);
  (void)systest::RunTool("chown", {"-R", std::string(kImportUser) + ":" + kImportUser, siteFile("backup")});
  auto r = c->post("/api/databases/site_db/import/file",
                   std::string(R"({"domain":")") + kImportSite + R"(","path":"backup/site.sql","clean":true})");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string end = waitJob(jsonMember(r.body, "job"));
  ASSERT_EQ(jsonMember(end, "status"), "done") << end;
  EXPECT_EQ(RootSQL("SELECT id, s FROM site_db.t ORDER BY id;").output, "1\teins\n2\tzwei");

  // A link the site's user planted to a file only root may read leads nowhere.
  ASSERT_EQ(::symlink("/etc/shadow", siteFile("backup/shadow.sql").c_str()), 0);
  auto planted = c->post("/api/databases/site_db/import/file",
                         std::string(R"({"domain":")") + kImportSite + R"(","path":"backup/shadow.sql"})");
  // The request itself is accepted and the refusal comes from the job, so the job's status is what
  // counts.
  ASSERT_EQ(planted.status, 202) << planted.body;
  const std::string refused = waitJob(jsonMember(planted.body, "job"));
  EXPECT_EQ(jsonMember(refused, "status"), "failed") << refused;
  // Only the table from the first import is there; the second one added nothing.
  EXPECT_EQ(RootSQL("SHOW TABLES FROM site_db;").output, "t");
}

// A dump is SQL for the server, never commands for the client that feeds
// it (run by root): a shell command, a file read, a file written, each in a
// site's own dump, do nothing and end the import with the reason.
TEST_F(ImportSystem, ClientCommandsInADumpDoNothingAndFailTheImport) {
  createDB("evil_db");
  testenv::TempDir scratch;
  const std::string touched = scratch.sub("touched"), teed = scratch.sub("teed"), secret = scratch.sub("secret.sql");
  testenv::WriteText(secret, "CREATE TABLE sourced (i INT);\n", 0600);  // readable by root only
  ::mkdir(siteFile("dumps").c_str(), 0700);
  // Three commands of the client, each in its short and its long form: run a shell command, read a
  // file, write a file.
  const std::vector<std::string> commands = {"\\! touch " + touched, "system touch " + touched, "\\. " + secret,
                                             "source /etc/shadow", "\\T " + teed, "tee " + teed};
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string rel = "dumps/d" + std::to_string(i) + ".sql";
    // Each command gets a dump of its own, since the import ends at the first one. The table
    // before it is created with IF NOT EXISTS because the six dumps share one database; the table
    // after it must not appear.
    testenv::WriteText(siteFile(rel), "CREATE TABLE IF NOT EXISTS before_cmd (i INT);\n" + commands[i] +
                                          "\nCREATE TABLE after_cmd (i INT);\n",
                       0600);
    (void)systest::RunTool("chown", {"-R", std::string(kImportUser) + ":" + kImportUser, siteFile("dumps")});
    auto r = c->post("/api/databases/evil_db/import/file",
                     std::string(R"({"domain":")") + kImportSite + R"(","path":")" + rel + R"("})");
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string end = waitJob(jsonMember(r.body, "job"));
    EXPECT_EQ(jsonMember(end, "status"), "failed") << commands[i] << "\n" << end;
    EXPECT_EQ(jsonMember(end, "error"),
              "die Datei enthält Befehle des MariaDB-Programms (etwa \\!, \\. oder \\T) – sie werden aus "
              "Sicherheitsgründen nicht ausgeführt, der Import wurde abgebrochen")
        << commands[i];
    // Lines of /etc/shadow for root start this way, so a piece of that file quoted in an error
    // message would be noticed.
    EXPECT_EQ(jsonMember(end, "log").find("root:"), std::string::npos) << end;
  }
  EXPECT_FALSE(base::FileExists(touched));
  EXPECT_FALSE(base::FileExists(teed));
  EXPECT_EQ(RootSQL("SHOW TABLES FROM evil_db;").output, "before_cmd") << "stopped at the command, nothing sourced";
  EXPECT_EQ(importUsers(), "0");
  EXPECT_EQ(optionFiles(), 0u);
}

// ---- phpMyAdmin on the real web stack ---------------------------------------

class PMASystem : public systest::StackTest<PMASystem> {
 protected:
  static void SetUpTestSuite() {
    // Neither agent nor panel runs here. The tests call the hostagent functions in their own
    // process, which is why they set PATH and the PANEL_ variables in their own environment.
    stack = systest::Stack::Open({.asRoot = "drives the machine's nginx and PHP-FPM",
                                  .tools = {"openssl"},
                                  .ports = {hostagent::kPMAPort}},
                                 systest::kWeb, {}, [](systest::Stack& s) {
                                   s.snap().keep("/run/php/kovra-pma.sock");
                                   return std::string();
                                 });
  }
};

using Log = testenv::TextWriter;

TEST_F(PMASystem, ReleaseFromLoopbackIsServedOverTLSOnItsOwnPort) {
  testenv::TempDir root;
  ::chmod(root.path().c_str(), 0755);  // nginx and PHP-FPM read the installation as www-data
  ::mkdir(root.sub("opt").c_str(), 0755);
  // The certificate is in place before the site is applied, because the site speaks TLS; PANEL_ETC
  // is pointed at this etc folder below.
  ASSERT_FALSE(systest::SelfSignedCert(root.sub("etc/tls"), "127.0.0.1", "cert.pem", "key.pem"));
  // The index page reports whether PHP can write to tmp. The library and setup files are there so
  // that the 403 replies at the end refuse something that exists.
  const std::string release = testenv::TarGz({
      {"phpMyAdmin-5.2.3-all-languages/index.php",
       "<?php echo 'pma-fixture-' . (is_writable(__DIR__ . '/tmp') ? 'tmp-ok' : 'tmp-ro');"},
      {"phpMyAdmin-5.2.3-all-languages/libraries/secret.php", "intern"},
      {"phpMyAdmin-5.2.3-all-languages/setup/index.php", "<?php echo 'setup';"},
  });
  testenv::HttpsServer files([&](const testenv::HttpsServer::Request& r) {
    testenv::HttpsServer::Reply reply;
    const std::string tarball = "/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.tar.gz";
    if (r.path == "/version.json") {
      reply.body = R"({"version":"5.2.3"})";
    } else if (r.path == tarball) {
      reply.body = release;
    } else if (r.path == tarball + ".sha256") {
      // The checksum is computed from the archive served here, in the usual form of hash, two
      // spaces and file name.
      reply.body = testenv::SHA256Hex(release) + "  phpMyAdmin-5.2.3-all-languages.tar.gz\n";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  // Makes the file server's own certificate trusted, so that the download runs over verified HTTPS
  // as with a public server.
  testenv::TrustCert trust(files.certFile());
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (testenv::SourceDir() + "/tests/fakes:" + oldPath).c_str(), 1);
  // Each entry has the form NAME=value and is split at its first "=".
  for (const auto& entry : systest::ReloadSignals()) {
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  ::setenv("PANEL_OPT", root.sub("opt").c_str(), 1);
  ::setenv("PANEL_ETC", root.sub("etc").c_str(), 1);
  Log log;
  auto version = hostagent::installPMA(log, {files.url("/version.json"), files.url("")});
  base::Error applied;
  // Read before the site is applied, so that the wait further down sees the readiness that follows
  // this change and not an earlier one.
  const int ready = systest::WebServers::fpmReadyCount();
  if (!version.err) applied = hostagent::applyPMAWeb(log, "8.2");
  ::setenv("PATH", oldPath.c_str(), 1);
  // The environment is restored before the results are asserted, since a failed assertion returns
  // at once and would leave the changed PATH to the next test.
  for (const auto& entry : systest::ReloadSignals()) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
  ASSERT_FALSE(version.err) << version.err.text() << "\n" << log.text;
  ASSERT_FALSE(applied) << applied.text() << "\n" << log.text;
  EXPECT_TRUE(systest::WebServers::waitFpmReady(ready));
  // PHP-FPM runs as www-data: it must write to tmp, while for the configuration it is enough that
  // the group matches.
  EXPECT_EQ(systest::OwnerOf(hostagent::pmaDir() + "/tmp")->user, "www-data");
  EXPECT_EQ(systest::OwnerOf(hostagent::pmaDir() + "/config.inc.php")->group, "www-data");
  EXPECT_TRUE(systest::OwnerOf(hostagent::pmaSiteLink())->link);

  testenv::HttpClient client("https://127.0.0.1:" + std::to_string(hostagent::kPMAPort));
  testenv::HttpReply page;
  // Polled because the reload of nginx takes effect a little later. The expected body covers the
  // whole path at once: TLS on the port, nginx, PHP-FPM and a writable tmp folder.
  EXPECT_TRUE(systest::WaitFor([&] {
    page = client.get("/");
    return page.body == "pma-fixture-tmp-ok";
  })) << page.status << " " << page.body << " " << page.error;
  EXPECT_EQ(page.header("x-frame-options"), "SAMEORIGIN");
  for (const char* hidden : {"/config.inc.php", "/.installed-version", "/libraries/secret.php", "/setup/", "/tmp/"}) {
    EXPECT_EQ(client.get(hidden).status, 403) << hidden;
  }
  // The site goes again before the servers stop, so nothing of it outlives the test.
  ::unlink(hostagent::pmaSiteLink().c_str());
  ::unlink(hostagent::pmaPoolPath("8.2").c_str());
  ::unsetenv("PANEL_OPT");
  ::unsetenv("PANEL_ETC");
}

TEST_F(PMASystem, AnOlderAdminerSetupIsRemovedOnlyWhenItsSiteIsEnabled) {
  testenv::TempDir opt;
  ::setenv("PANEL_OPT", opt.path().c_str(), 1);
  // The first call finds nothing to remove and has to stay silent, so the log can be compared with
  // an empty text.
  Log quiet;
  hostagent::removeAdminer(quiet);
  EXPECT_EQ(quiet.text, "") << "nothing of Adminer is there";

  const std::string available = "/etc/nginx/sites-available/kovra-adminer.conf";
  const std::string enabled = "/etc/nginx/sites-enabled/kovra-adminer.conf";
  const std::string pool = "/etc/php/8.2/fpm/pool.d/kovra-adminer.conf";
  testenv::WriteText(available, "# alt\n");
  testenv::WriteText(pool, "; alt\n");
  // The link in sites-enabled is what marks the old setup as active; the test creates it together
  // with the site file, the pool and the installation folder.
  ASSERT_EQ(::symlink(available.c_str(), enabled.c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(opt.sub("adminer"), 0755));
  testenv::WriteText(opt.sub("adminer/index.php"), "<?php");
  Log log;
  hostagent::removeAdminer(log);
  ::unsetenv("PANEL_OPT");
  EXPECT_EQ(log.text, "Entferne Adminer …\n");
  // OwnerOf reports on a link itself, so a link in sites-enabled whose target was deleted would
  // still be found here.
  for (const std::string& gone : {available, enabled, pool, opt.sub("adminer")}) {
    EXPECT_FALSE(systest::OwnerOf(gone)) << gone;
  }
}

}  // namespace
