// Databases on a real MariaDB server that the suite starts itself, driven
// through the real agent as root: users reach exactly their database, a
// password change takes, sizes are read, a deletion leaves a dump that
// restores the database, a password crafted to break out of its literal
// stays a password even with NO_BACKSLASH_ESCAPES on; and phpMyAdmin from a
// loopback file server served by the real nginx and PHP-FPM on port 8444.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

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
#include "support/tar_fixture.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;
using systest::RootSQL;
using systest::UserSQL;

struct DBStack {
  systest::MariaDB server;
  std::unique_ptr<testenv::AgentProcess> agent;
};

DBStack* stack = nullptr;
std::string skipReason;

class DatabasesSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skipReason = "needs root: starts mariadbd and a real agent";
      return;
    }
    for (const char* tool : {"mariadbd", "mariadb", "mariadb-dump", "mariadb-install-db"}) {
      if (base::LookPath(tool).empty()) {
        skipReason = std::string("missing ") + tool;
        return;
      }
    }
    auto s = std::make_unique<DBStack>();
    if (base::Error e = s->server.init()) {
      skipReason = e.text();
      return;
    }
    if (base::Error e = s->server.start()) {
      skipReason = e.text();
      return;
    }
    s->agent = std::make_unique<testenv::AgentProcess>(false, std::vector<std::string>{"FAKE_SYSTEMCTL_ACTIVE=mariadb"});
    stack = s.release();
  }

  static void TearDownTestSuite() {
    delete stack;  // the agent, then the server with its data folder
    stack = nullptr;
  }

  void SetUp() override {
    if (!stack) GTEST_SKIP() << skipReason;
  }

  static std::string create(const std::string& name, const std::string& user, const std::string& password) {
    base::Error e = agent::Call("db.create", json::Object().set("name", name).set("user", user).set("password", password));
    return e ? e.text() : "";
  }

  static std::string archiveDir() { return stack->agent->dir().sub("data/db-archive"); }
};

TEST_F(DatabasesSystem, UserReachesExactlyItsOwnDatabase) {
  ASSERT_EQ(create("shop_a", "shop_a", "Geheim-Passwort-1"), "");
  // "_" in a grant is a wildcard: the user of a_b must not reach axb.
  ASSERT_EQ(RootSQL("CREATE DATABASE axb;").status, 0);
  ASSERT_EQ(create("a_b", "a_b", "Geheim-Passwort-2"), "");
  EXPECT_EQ(UserSQL("shop_a", "Geheim-Passwort-1",
                    "USE shop_a; CREATE TABLE t (id INT, s TEXT); INSERT INTO t VALUES (1, 'ä'); SELECT COUNT(*) FROM t;")
                .output,
            "1");
  EXPECT_NE(UserSQL("shop_a", "Geheim-Passwort-1", "USE a_b;").status, 0);
  EXPECT_NE(UserSQL("a_b", "Geheim-Passwort-2", "USE axb;").status, 0);
  EXPECT_EQ(UserSQL("a_b", "Geheim-Passwort-2", "USE a_b; CREATE TABLE x (i INT);").status, 0);
  EXPECT_NE(UserSQL("shop_a", "falsch-falsch", "SELECT 1;").status, 0);
  EXPECT_EQ(RootSQL("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                    "WHERE SCHEMA_NAME='shop_a';")
                .output,
            "utf8mb4\tutf8mb4_unicode_ci");
  EXPECT_EQ(RootSQL("SELECT host FROM mysql.user WHERE user='shop_a';").output, "localhost");
}

TEST_F(DatabasesSystem, PasswordChangeTakesAndQuotesReachTheServerIntact) {
  ASSERT_EQ(create("pw_db", "pw_user", "Erstes-Passwort-1"), "");
  const std::string tricky = "it's a \\ path \"x\"";
  ASSERT_FALSE(agent::Call("db.password", json::Object().set("user", "pw_user").set("password", tricky)));
  EXPECT_NE(UserSQL("pw_user", "Erstes-Passwort-1", "SELECT 1;").status, 0);
  EXPECT_EQ(UserSQL("pw_user", tricky, "SELECT 1;").output, "1");
  base::Error refused = agent::Call("db.password", json::Object().set("user", "pw_user").set("password", "kurz"));
  EXPECT_EQ(refused.text(), "Passwort muss 10–128 Zeichen haben");
}

TEST_F(DatabasesSystem, SizesAndStatusFromTheServer) {
  ASSERT_EQ(create("size_db", "size_db", "Groesse-Passwort-1"), "");
  const systest::Ran filled =
      RootSQL("CREATE TABLE size_db.t (s TEXT) ENGINE=InnoDB; INSERT INTO size_db.t VALUES (REPEAT('x', 60000));");
  ASSERT_EQ(filled.status, 0) << filled.output;
  std::map<std::string, int64_t> sizes;
  ASSERT_FALSE(agent::CallResult("db.sizes", sizes));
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
  ASSERT_EQ(RootSQL("CREATE TABLE keep_me.t (id INT PRIMARY KEY, s TEXT);"
                    "INSERT INTO keep_me.t VALUES (1, 'eins'), (2, 'zwei \\' mit Quote'), (3, 'grüße');"
                    "CREATE VIEW keep_me.v AS SELECT id FROM keep_me.t WHERE id > 1;")
                .status,
            0);
  const std::string query = "SELECT * FROM keep_me.t ORDER BY id; SELECT * FROM keep_me.v;";
  const std::string before = RootSQL(query).output;
  ASSERT_FALSE(before.empty());

  json::Object reply;
  ASSERT_FALSE(agent::Call("db.delete", json::Object().set("name", "keep_me").set("user", "keep_me"), reply));
  std::string archive;
  ASSERT_FALSE(json::Unmarshal(reply.members().at("archive").text, archive));
  EXPECT_EQ(archive.rfind(archiveDir() + "/keep_me-", 0), 0u) << archive;
  EXPECT_EQ(RootSQL("SHOW DATABASES LIKE 'keep_me';").output, "");
  EXPECT_EQ(RootSQL("SELECT COUNT(*) FROM mysql.user WHERE user='keep_me';").output, "0");
  auto file = systest::OwnerOf(archive);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->user, "root");
  EXPECT_EQ(file->mode, 0600u);
  EXPECT_EQ(systest::OwnerOf(archiveDir())->mode, 0700u);

  const std::string dump = testenv::GunzipFile(archive);
  ASSERT_EQ(dump.rfind("<", 0), std::string::npos) << dump;
  const systest::Ran restored = RootSQL(dump);
  ASSERT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(RootSQL(query).output, before);
}

TEST_F(DatabasesSystem, DeletingADatabaseMariaDBDoesNotKnowDropsNothing) {
  ASSERT_EQ(RootSQL("CREATE USER 'lonely'@'localhost' IDENTIFIED BY 'Einsam-Passwort-1';").status, 0);
  base::Error e = agent::Call("db.delete", json::Object().set("name", "not_here").set("user", "lonely"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("Sicherung fehlgeschlagen: ", 0), 0u) << e.text();
  EXPECT_NE(e.text().find("not_here"), std::string::npos) << e.text();
  EXPECT_EQ(RootSQL("SELECT COUNT(*) FROM mysql.user WHERE user='lonely';").output, "1");
  std::vector<std::string> left;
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
  EXPECT_EQ(create("dup_db", "other_user", "Doppelt-Passwort-1"), "Datenbank dup_db existiert bereits");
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
  const std::string mode = RootSQL("SELECT @@GLOBAL.sql_mode;").output;
  ASSERT_EQ(RootSQL("SET GLOBAL sql_mode=CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES');").status, 0);
  const std::string crafted = "pw' ; CREATE DATABASE injected; -- x";
  const std::string created = create("inj_db", "inj_db", crafted);
  const std::string crafted2 = "pw2' ; CREATE DATABASE injected2; -- y";
  base::Error changed = agent::Call("db.password", json::Object().set("user", "inj_db").set("password", crafted2));
  const std::string injected = RootSQL("SHOW DATABASES LIKE 'injected%';").output;
  const systest::Ran login = UserSQL("inj_db", crafted2, "SELECT 1;");
  ASSERT_EQ(RootSQL("SET GLOBAL sql_mode='" + mode + "';").status, 0);
  EXPECT_EQ(created, "");
  EXPECT_FALSE(changed) << changed.text();
  EXPECT_EQ(injected, "");
  EXPECT_EQ(login.output, "1");
}

TEST_F(DatabasesSystem, StoppedServerGivesNoSizesAndRefusesCreation) {
  stack->server.stop();
  json::Raw sizes;
  base::Error e = agent::CallRaw("db.sizes", nullptr, &sizes);
  const std::string refused = create("late_db", "late_db", "Spaet-Passwort-1");
  hostagent::DBStatus st;
  base::Error se = agent::CallResult("db.status", st);
  ASSERT_FALSE(stack->server.start());
  EXPECT_FALSE(e);
  EXPECT_EQ(sizes.text, "{}");
  EXPECT_EQ(refused.rfind("MariaDB nicht erreichbar: ", 0), 0u) << refused;
  EXPECT_FALSE(se);
  EXPECT_EQ(st.Version, "");
}

// ---- phpMyAdmin on the real web stack ---------------------------------------

struct WebStack {
  systest::WebStackLock lock;
  systest::Snapshot snap;
  systest::WebServers servers;
};

WebStack* web = nullptr;
std::string webSkip;

class PMASystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      webSkip = "needs root: drives the machine's nginx and PHP-FPM";
      return;
    }
    for (const char* tool : {"nginx", "php-fpm8.2", "openssl"}) {
      if (base::LookPath(tool).empty()) {
        webSkip = std::string("missing ") + tool;
        return;
      }
    }
    if (systest::PortBusy(80) || systest::PortBusy(443) || systest::PortBusy(hostagent::kPMAPort)) {
      webSkip = "port 80, 443 or 8444 is already in use";
      return;
    }
    auto s = std::make_unique<WebStack>();
    systest::KeepWebMachineState(s->snap);
    s->snap.keep("/run/php/kovra-pma.sock");
    if (base::Error e = s->servers.start()) {
      webSkip = "servers do not start: " + e.text();
      return;
    }
    web = s.release();
  }
  static void TearDownTestSuite() {
    if (!web) return;
    web->servers.stop();
    delete web;
    web = nullptr;
  }
  void SetUp() override {
    if (!web) GTEST_SKIP() << webSkip;
  }
};

struct Log : agent::Writer {
  std::string text;
  void write(std::string_view d) override { text.append(d); }
};

TEST_F(PMASystem, ReleaseFromLoopbackIsServedOverTLSOnItsOwnPort) {
  testenv::TempDir root;
  ::chmod(root.path().c_str(), 0755);  // nginx and PHP-FPM read the installation as www-data
  ::mkdir(root.sub("opt").c_str(), 0755);
  ASSERT_FALSE(systest::SelfSignedCert(root.sub("etc/tls"), "127.0.0.1", "cert.pem", "key.pem"));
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
      reply.body = testenv::SHA256Hex(release) + "  phpMyAdmin-5.2.3-all-languages.tar.gz\n";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  testenv::TrustCert trust(files.certFile());
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (testenv::SourceDir() + "/tests/fakes:" + oldPath).c_str(), 1);
  for (const auto& entry : systest::ReloadSignals()) {
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  ::setenv("PANEL_OPT", root.sub("opt").c_str(), 1);
  ::setenv("PANEL_ETC", root.sub("etc").c_str(), 1);
  Log log;
  auto version = hostagent::installPMA(log, {files.url("/version.json"), files.url("")});
  base::Error applied;
  const int ready = systest::WebServers::fpmReadyCount();
  if (!version.err) applied = hostagent::applyPMAWeb(log, "8.2");
  ::setenv("PATH", oldPath.c_str(), 1);
  for (const auto& entry : systest::ReloadSignals()) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
  ASSERT_FALSE(version.err) << version.err.text() << "\n" << log.text;
  ASSERT_FALSE(applied) << applied.text() << "\n" << log.text;
  EXPECT_TRUE(systest::WebServers::waitFpmReady(ready));
  EXPECT_EQ(systest::OwnerOf(hostagent::pmaDir() + "/tmp")->user, "www-data");
  EXPECT_EQ(systest::OwnerOf(hostagent::pmaDir() + "/config.inc.php")->group, "www-data");
  EXPECT_TRUE(systest::OwnerOf(hostagent::pmaSiteLink())->link);

  testenv::HttpClient client("https://127.0.0.1:" + std::to_string(hostagent::kPMAPort));
  testenv::HttpReply page;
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
  Log quiet;
  hostagent::removeAdminer(quiet);
  EXPECT_EQ(quiet.text, "") << "nothing of Adminer is there";

  const std::string available = "/etc/nginx/sites-available/kovra-adminer.conf";
  const std::string enabled = "/etc/nginx/sites-enabled/kovra-adminer.conf";
  const std::string pool = "/etc/php/8.2/fpm/pool.d/kovra-adminer.conf";
  testenv::WriteText(available, "# alt\n");
  testenv::WriteText(pool, "; alt\n");
  ASSERT_EQ(::symlink(available.c_str(), enabled.c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(opt.sub("adminer"), 0755));
  testenv::WriteText(opt.sub("adminer/index.php"), "<?php");
  Log log;
  hostagent::removeAdminer(log);
  ::unsetenv("PANEL_OPT");
  EXPECT_EQ(log.text, "Entferne Adminer …\n");
  for (const std::string& gone : {available, enabled, pool, opt.sub("adminer")}) {
    EXPECT_FALSE(systest::OwnerOf(gone)) << gone;
  }
}

}  // namespace
