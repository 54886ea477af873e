// The real servers that the suites of one run share: the machine's nginx
// and PHP-FPM and a MariaDB server of the suite's own, each started the
// first time a suite asks for it and stopped when the whole run ends (a
// gtest environment), instead of once per suite. The web stack's lock is
// held from the first start of nginx or PHP-FPM to the end, and what the
// servers write themselves (logs, work folders) is put back after the last
// stop. Each suite keeps and restores its own files; what it leaves in the
// running servers is undone by reset().
#pragma once

#include <memory>
#include <set>
#include <string>

#include "machine.h"
#include "mariadb.h"

namespace systest {

// The databases and accounts of the MariaDB server and its SQL mode, to
// take the server back to them.
struct MariaDBContents {
  std::set<std::string> databases, accounts;
  std::string sqlMode;
};

class SharedServers {
 public:
  static SharedServers& Get();

  // Starts those of the servers (StackServers bits) that do not run yet;
  // the reason when one does not start.
  std::string start(unsigned servers);
  // After a suite has put the machine's files back: nginx and PHP-FPM run
  // the configuration as it is now (restarted when a reload does not take),
  // MariaDB runs with the contents it had before the suite.
  void reset(unsigned servers, const MariaDBContents& before);
  MariaDBContents contents();
  void stopAll();

  WebServers& web() { return web_; }
  MariaDB& mariadb() { return *db_; }

 private:
  std::string startWeb(unsigned servers);
  std::string startMariaDB();

  std::unique_ptr<WebStackLock> lock_;
  Snapshot snap_;  // as the machine was before the first web server started
  WebServers web_;
  std::unique_ptr<MariaDB> db_;
};

}  // namespace systest
