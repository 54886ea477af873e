// A MariaDB server of the suite's own: Debian's mariadbd on a fresh data
// folder in a temporary directory, reachable only through the socket that
// the distribution's client configuration names (no TCP), so the agent's
// clients find it without options of their own. The machine's own data
// folder is never touched; the socket goes when the server stops.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "machine.h"
#include "support/testenv.h"

namespace systest {

inline constexpr const char* kMariaDBSocket = "/run/mysqld/mysqld.sock";

// Whether a server answers on the socket.
inline bool SocketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool up = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

// Runs SQL as root through the client; output and exit status.
inline Ran RootSQL(const std::string& sql, const std::vector<std::string>& env = {}) {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.input = sql;
  opts.extraEnv = env;
  auto r = base::RunProcess("mariadb", {"--batch", "--skip-column-names"}, opts);
  return {r.exitCode, std::string(base::TrimSpace(r.output))};
}

// Runs SQL as a database user with its password (in the environment, not
// in the arguments).
inline Ran UserSQL(const std::string& user, const std::string& password, const std::string& sql) {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.input = sql;
  opts.extraEnv = {"MYSQL_PWD=" + password};
  auto r = base::RunProcess("mariadb", {"--batch", "--skip-column-names", "-u", user}, opts);
  return {r.exitCode, std::string(base::TrimSpace(r.output))};
}

class MariaDB {
 public:
  // Sets the data folder up; the server is started by start().
  base::Error init() {
    if (SocketAnswers(kMariaDBSocket)) return base::Error("a MariaDB server already answers on " + std::string(kMariaDBSocket));
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"data", "run"}) {
      ::mkdir(dir_.sub(d).c_str(), 0750);
      if (RunTool("chown", {"mysql:mysql", dir_.sub(d)}).status != 0) return base::Error("chown mysql fehlgeschlagen");
    }
    struct stat st;
    if (::stat("/run/mysqld", &st) != 0) {
      ownRunDir_ = true;
      ::mkdir("/run/mysqld", 0755);
      (void)RunTool("chown", {"mysql:root", "/run/mysqld"});
    }
    Ran made = RunTool("mariadb-install-db", {"--no-defaults", "--datadir=" + dir_.sub("data"), "--user=mysql",
                                              "--skip-test-db", "--auth-root-authentication-method=socket"});
    if (made.status != 0) return base::Error("mariadb-install-db: " + made.output);
    return {};
  }

  base::Error start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string data = "--datadir=" + dir_.sub("data"), sock = std::string("--socket=") + kMariaDBSocket,
                        pid = "--pid-file=" + dir_.sub("run/mariadb.pid"), log = "--log-error=" + dir_.sub("run/error.log");
      ::execlp("mariadbd", "mariadbd", "--no-defaults", data.c_str(), sock.c_str(), pid.c_str(), "--skip-networking",
               "--user=mysql", log.c_str(), "--innodb-buffer-pool-size=32M", "--skip-log-bin", nullptr);
      ::_exit(127);
    }
    if (pid_ < 0) return base::Error("fork fehlgeschlagen");
    const bool up = WaitFor([&] { return RootSQL("SELECT 1;").status == 0 || !alive(); }, std::chrono::seconds(60));
    if (!up || !alive()) {
      stop();
      return base::Error("mariadbd startet nicht: " + testenv::ReadText(dir_.sub("run/error.log")));
    }
    return {};
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    const bool ended = WaitFor(
        [&] {
          const pid_t r = ::waitpid(pid_, &status, WNOHANG);
          return r == pid_ || (r < 0 && errno == ECHILD);  // alive() may have reaped it
        },
        std::chrono::seconds(60));
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ::unlink(kMariaDBSocket);
    }
    pid_ = -1;
  }

  ~MariaDB() {
    stop();
    if (ownRunDir_) ::rmdir("/run/mysqld");
  }

  bool alive() const {
    if (pid_ <= 0) return false;
    int status;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  testenv::TempDir dir_;
  pid_t pid_ = -1;
  bool ownRunDir_ = false;
};

}  // namespace systest
