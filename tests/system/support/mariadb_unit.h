// A MariaDB server of the suite's own: data folder, socket, pid file and
// logs in a throw-away folder, networking on a free loopback port only. It
// reads the machine's configuration like the distribution's server does,
// so the panel's snippet in mariadb.conf.d takes effect, while its own
// places stay on the command line, which wins over every file. One control
// script starts, stops and restarts it; the systemctl stand-in hands the
// agent's "systemctl … mariadb" to that script, so the agent restarts this
// server as it would restart the real one. Start it once per suite.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "support/panel_process.h"
#include "support/testenv.h"

namespace systest {

class MariaDBUnit {
 public:
  MariaDBUnit() = default;
  ~MariaDBUnit() { stop(); }
  MariaDBUnit(const MariaDBUnit&) = delete;
  MariaDBUnit& operator=(const MariaDBUnit&) = delete;

  // Makes the data folder (root logs in through the socket, no password)
  // and starts the server.
  base::Error start();
  void stop();
  // start, stop, restart or is-active through the control script.
  bool control(const std::string& command) const;
  bool alive() const { return control("is-active"); }

  std::string socket() const { return dir_.sub("mysqld.sock"); }
  // For the agent: its client finds this server, its systemctl restarts
  // it. The client's socket comes from a home folder of its own, as the
  // machine's [client-server] group would win over MYSQL_UNIX_PORT.
  std::vector<std::string> agentEnv() const {
    return {"HOME=" + dir_.sub("home"), "FAKE_SYSTEMCTL_UNIT_mariadb=" + dir_.sub("ctl")};
  }
  // One value of a query as root, "" on failure.
  std::string value(const std::string& sql) const;
  std::string errorLog() const { return testenv::ReadText(dir_.sub("error.log")); }

 private:
  testenv::TempDir dir_;
  bool started_ = false;
};

inline base::Error MariaDBUnit::start() {
  if (started_) return {};
  const std::string d = dir_.path();
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(120);
  auto installed = base::RunProcess(
      "mariadb-install-db",
      {"--no-defaults", "--user=root", "--datadir=" + d + "/data", "--auth-root-authentication-method=socket",
       "--skip-test-db"},
      opts);
  if (!installed.failure.empty()) return base::Error("mariadb-install-db: " + installed.output);
  ::mkdir((d + "/home").c_str(), 0700);
  testenv::WriteText(d + "/home/.my.cnf", "[client]\nsocket = " + socket() + "\n");
  const int port = testenv::FreePort();
  testenv::WriteText(
      d + "/ctl",
      "#!/bin/sh\n"
      "D=" + d + "\n"
      "running() { p=$(cat $D/mysqld.pid 2>/dev/null); [ -n \"$p\" ] && kill -0 \"$p\" 2>/dev/null; }\n"
      "stop() {\n"
      "  p=$(cat $D/mysqld.pid 2>/dev/null); [ -n \"$p\" ] || return 0\n"
      "  kill \"$p\" 2>/dev/null; i=0\n"
      "  while kill -0 \"$p\" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
      "  kill -9 \"$p\" 2>/dev/null; rm -f $D/mysqld.pid\n"
      "}\n"
      "start() {\n"
      "  rm -f $D/mysqld.pid\n"
      "  setsid mariadbd --user=root --datadir=$D/data --socket=$D/mysqld.sock --pid-file=$D/mysqld.pid \\\n"
      "    --port=" + std::to_string(port) + " --bind-address=127.0.0.1 --log-error=$D/error.log \\\n"
      "    </dev/null >>$D/stdout.log 2>&1 &\n"
      "  srv=$!; i=0\n"
      "  while [ $i -lt 600 ]; do\n"
      "    mariadb-admin --no-defaults --socket=$D/mysqld.sock ping >/dev/null 2>&1 && return 0\n"
      "    kill -0 $srv 2>/dev/null || return 1\n"
      "    sleep 0.05; i=$((i+1))\n"
      "  done\n"
      "  return 1\n"
      "}\n"
      "case \"$1\" in\n"
      "  start) start ;;\n"
      "  stop) stop ;;\n"
      "  restart) stop; start ;;\n"
      "  is-active) running ;;\n"
      "  *) exit 0 ;;\n"
      "esac\n",
      0755);
  started_ = true;
  if (!control("start")) return base::Error("mariadbd startet nicht: " + errorLog());
  return {};
}

inline void MariaDBUnit::stop() {
  if (!started_) return;
  (void)control("stop");
  started_ = false;
}

inline bool MariaDBUnit::control(const std::string& command) const {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  return base::RunProcess(dir_.sub("ctl"), {command}, opts).failure.empty();
}

inline std::string MariaDBUnit::value(const std::string& sql) const {
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  opts.timeout = std::chrono::seconds(30);
  auto r = base::RunProcess("mariadb", {"--no-defaults", "--socket=" + socket(), "-N", "-B", "-e", sql}, opts);
  return r.failure.empty() ? std::string(base::TrimSpace(r.output)) : "";
}

}  // namespace systest
