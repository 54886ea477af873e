/*
 * Keeps one set of real servers for the whole test run, starting each on demand and leaving it up
 * between suites. A suite calls start(), notes contents(), and later passes that to reset(), which
 * reloads the web servers and removes databases and accounts that were added since. The gtest
 * environment registered here calls stopAll() at the end.
 */
#include "shared_servers.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "reload.h"
#include "stack.h"

namespace systest {

namespace {

// Stops the shared servers once every suite has run.
class StopSharedServers : public ::testing::Environment {
 public:
  void TearDown() override { SharedServers::Get().stopAll(); }
};

// Registered during static initialisation, before the tests run; gtest takes ownership of the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const kStopSharedServers =
    ::testing::AddGlobalTestEnvironment(new StopSharedServers);

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

}  // namespace

SharedServers& SharedServers::Get() {
  static SharedServers servers;
  return servers;
}

std::string SharedServers::start(unsigned servers) {
  if (servers & kWeb) {
    if (std::string why = startWeb(servers); !why.empty()) return "servers do not start: " + why;
  }
  if (servers & kMariaDB) return startMariaDB();
  return "";
}

std::string SharedServers::startWeb(unsigned servers) {
  // Only the first web start gets here: the lock is taken and the machine's state noted before a
  // server can change it.
  if (!lock_) {
    lock_ = std::make_unique<WebStackLock>();
    KeepWebMachineState(snap_);
  }
  if ((servers & kFpm) && !web_.fpm.alive()) {
    if (base::Error e = web_.startFpm()) return e.text();
  }
  if ((servers & kNginx) && !web_.nginx.alive()) {
    // Checked only while our own nginx is down, since it would hold these ports itself.
    if (PortBusy(80) || PortBusy(443)) return "port 80 or 443 is already in use";
    if (base::Error e = web_.startNginx()) return e.text();
  }
  return "";
}

std::string SharedServers::startMariaDB() {
  // db_ is set only after init() succeeds, so a failed setup is tried afresh next time.
  if (!db_) {
    auto db = std::make_unique<MariaDB>();
    if (base::Error e = db->init()) return e.text();
    db_ = std::move(db);
  }
  if (!db_->alive()) {
    if (base::Error e = db_->start()) return e.text();
  }
  return "";
}

void SharedServers::reset(unsigned servers, const MariaDBContents& before) {
  if ((servers & kNginx) && web_.nginx.alive() && !ReloadNginx(web_.nginx.pid())) web_.nginx.stop();
  if ((servers & kFpm) && web_.fpm.alive() && !ReloadFpm(web_.fpm.pid())) web_.fpm.stop();
  // A server that ended starts again with the next suite that needs it.
  if ((servers & kMariaDB) && db_ && !before.databases.empty()) {
    if (!db_->alive() && db_->start()) return;
    const MariaDBContents now = contents();
    for (const auto& db : now.databases) {
      if (!before.databases.count(db)) (void)RootSQL("DROP DATABASE `" + db + "`;");
    }
    for (const auto& account : now.accounts) {
      // QUOTE() has already quoted both parts, as in 'app'@'localhost', so the account goes in as
      // it is.
      if (!before.accounts.count(account)) (void)RootSQL("DROP USER " + account + ";");
    }
    if (now.sqlMode != before.sqlMode) (void)RootSQL("SET GLOBAL sql_mode='" + before.sqlMode + "';");
  }
}

MariaDBContents SharedServers::contents() {
  MariaDBContents c;
  if (!db_ || !db_->alive()) return c;
  c.databases = lines(RootSQL("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA;").output);
  c.accounts = lines(RootSQL("SELECT CONCAT(QUOTE(User), '@', QUOTE(Host)) FROM mysql.user;").output);
  c.sqlMode = RootSQL("SELECT @@GLOBAL.sql_mode;").output;
  return c;
}

void SharedServers::stopAll() {
  // The servers stop before the snapshot is restored, so they cannot write over it, and the lock
  // is released last.
  web_.stop();
  db_.reset();
  snap_.restore();
  lock_.reset();
}

}  // namespace systest
