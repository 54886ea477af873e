// Shared support of the system suite: it runs as root against Debian's real
// servers, so every test records what it is about to change and puts the
// machine back exactly as it was, and starts the servers itself (there is
// no service manager here).
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "support/testenv.h"
#include "ports.h"

namespace systest {

// Remembers files, links and folders and restores them when destroyed, in
// the reverse order of keeping them.
class Snapshot {
 public:
  Snapshot() = default;
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // A file or link: its content or target, mode and owner, or its absence.
  void keep(const std::string& path);
  // A folder tree: everything that is not there now is removed again (the
  // folder itself too when it is missing now). Existing files are not restored.
  void keepTree(const std::string& path);
  void restore();

 private:
  struct Entry {
    std::string path;
    bool tree = false;
    bool existed = false;
    bool link = false;
    std::string content;  // file content or link target
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> members;  // tree: every path below, as it was
  };
  std::vector<Entry> entries_;
};

// The user database and its backup copies, which useradd and userdel rewrite
// (a user outside the system range also gets subordinate ids).
void KeepUserDatabase(Snapshot& snap);

// A server started by the test, in the foreground, ended by stop() with
// stopSignal (nginx and PHP-FPM stop gracefully on SIGQUIT, Postfix and
// Dovecot on SIGTERM).
class Server {
 public:
  explicit Server(int stopSignal = SIGQUIT) : stopSignal_(stopSignal) {}
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Waits up to limit for the pid file to name the started process; without
  // a pid file (a server that writes none in the foreground) the caller
  // waits for its port.
  base::Error start(const std::string& program, const std::vector<std::string>& args, const std::string& pidFile,
                    std::chrono::milliseconds limit = std::chrono::seconds(15));
  void stop();
  pid_t pid() const { return pid_; }
  bool alive() const;

 private:
  pid_t pid_ = -1;
  int stopSignal_;
};

// nginx and php-fpm8.2 with Debian's configuration.
class WebServers {
 public:
  base::Error start();
  base::Error startFpm();
  base::Error startNginx();
  void stop();
  static constexpr const char* kNginxPid = "/run/nginx.pid";
  static constexpr const char* kFpmPid = "/run/php/php8.2-fpm.pid";
  static constexpr const char* kFpmLog = "/var/log/php8.2-fpm.log";
  // How often PHP-FPM has said it is ready; a reload adds one.
  static int fpmReadyCount();
  // Waits until PHP-FPM is ready more often than `before`.
  static bool waitFpmReady(int before, std::chrono::milliseconds limit = std::chrono::seconds(20));
  Server nginx, fpm;
};

// The user database plus everything the web stack, certbot and logrotate
// may add or change while a suite drives them.
void KeepWebMachineState(Snapshot& snap);

// The FAKE_SYSTEMCTL_* entries that turn `systemctl reload` into signals.
std::vector<std::string> ReloadSignals();

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};
// One HTTP/1.0 GET to 127.0.0.1 with the given Host header.
HttpReply HttpGet(const std::string& host, const std::string& path, int port = 80);
// One HTTP/1.0 POST of body with its content type, likewise.
HttpReply HttpPost(const std::string& host, const std::string& path, const std::string& contentType,
                   const std::string& body, int port = 80);

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15));

// A throw-away self-signed certificate and key in dir, under the names given.
base::Error SelfSignedCert(const std::string& dir, const std::string& name, const std::string& certFile,
                           const std::string& keyFile);

// Whether something listens on a TCP port of 127.0.0.1.
bool PortBusy(int port);

std::optional<uid_t> UserID(const std::string& name);
std::string UserShell(const std::string& name);
void RemoveUserIfPresent(const std::string& name);

// Owner name, group name and mode bits of a path (links not followed).
struct Owner {
  std::string user, group;
  mode_t mode = 0;
  bool link = false;
};
std::optional<Owner> OwnerOf(const std::string& path);

// Held while a test drives the machine's nginx and PHP-FPM, so that two
// suites on one machine do not take turns rewriting /etc/nginx. Within one
// process it is taken once and counted.
class WebStackLock {
 public:
  WebStackLock();
  ~WebStackLock();
  WebStackLock(const WebStackLock&) = delete;
  WebStackLock& operator=(const WebStackLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Runs a program and returns its exit status and output.
struct Ran {
  int status = -1;
  std::string output;
};
Ran RunTool(const std::string& program, const std::vector<std::string>& args);

// ---- definitions (header-only: the benchmarks include it too) ----

namespace detail {

inline std::string readAll(const std::string& path) { return testenv::ReadText(path); }

inline void listTree(const std::string& root, std::vector<std::string>& out) {
  static std::vector<std::string>* sink;
  sink = &out;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        sink->push_back(p);
        return 0;
      },
      32, FTW_PHYS);
}

inline void removeEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    testenv::RemoveAll(path);
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace detail

inline Snapshot::~Snapshot() { restore(); }

inline void Snapshot::keep(const std::string& path) {
  Entry e;
  e.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    e.existed = true;
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISLNK(st.st_mode)) {
      e.link = true;
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      e.content.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      e.content = detail::readAll(path);
    }
  }
  entries_.push_back(std::move(e));
}

inline void Snapshot::keepTree(const std::string& path) {
  Entry e;
  e.path = path;
  e.tree = true;
  struct stat st;
  e.existed = ::lstat(path.c_str(), &st) == 0;
  if (e.existed) detail::listTree(path, e.members);
  entries_.push_back(std::move(e));
}

inline void Snapshot::restore() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = *it;
    if (e.tree) {
      if (!e.existed) {
        detail::removeEntry(e.path);
        continue;
      }
      std::vector<std::string> now;
      detail::listTree(e.path, now);
      const std::set<std::string> was(e.members.begin(), e.members.end());
      std::sort(now.begin(), now.end(), std::greater<>());  // children before their folders
      for (const auto& p : now) {
        if (!was.count(p)) detail::removeEntry(p);
      }
      continue;
    }
    detail::removeEntry(e.path);
    if (!e.existed) continue;
    if (e.link) {
      (void)::symlink(e.content.c_str(), e.path.c_str());
      (void)::lchown(e.path.c_str(), e.uid, e.gid);
    } else {
      std::ofstream(e.path, std::ios::binary | std::ios::trunc) << e.content;
      (void)::chown(e.path.c_str(), e.uid, e.gid);
      (void)::chmod(e.path.c_str(), e.mode);
    }
  }
  entries_.clear();
}

inline void KeepUserDatabase(Snapshot& snap) {
  for (const char* f : {"/etc/passwd", "/etc/passwd-", "/etc/group", "/etc/group-", "/etc/shadow", "/etc/shadow-",
                        "/etc/gshadow", "/etc/gshadow-",
                        "/etc/subuid", "/etc/subuid-", "/etc/subgid", "/etc/subgid-"}) {
    snap.keep(f);
  }
}

inline void KeepWebMachineState(Snapshot& snap) {
  KeepUserDatabase(snap);
  for (const char* tree : {"/etc/nginx/sites-available", "/etc/nginx/sites-enabled", "/etc/php/8.2/fpm/pool.d",
                           "/etc/letsencrypt", "/var/log/letsencrypt", "/var/lib/letsencrypt", "/var/lib/nginx",
                           "/etc/logrotate.d"}) {
    snap.keepTree(tree);
  }
  for (const char* file : {"/etc/nginx/sites-enabled/default", "/etc/letsencrypt/cli.ini", "/var/log/nginx/access.log",
                           "/var/log/nginx/error.log", WebServers::kFpmLog}) {
    snap.keep(file);
  }
}

inline base::Error Server::start(const std::string& program, const std::vector<std::string>& args,
                          const std::string& pidFile, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  if (!pidFile.empty()) ::unlink(pidFile.c_str());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  if (pid_ < 0) return base::Error("fork fehlgeschlagen");
  if (pidFile.empty()) return alive() ? base::Error() : base::Error(program + " startet nicht");
  const bool up = WaitFor(
      [&] { return base::TrimSpace(testenv::ReadText(pidFile)) == std::to_string(pid_) || !alive(); }, limit);
  if (!up || !alive()) {
    stop();
    return base::Error(program + " startet nicht");
  }
  return {};
}

inline bool Server::alive() const {
  if (pid_ <= 0) return false;
  int status;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

inline void Server::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, stopSignal_);
  int status;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);  // its own process group: master and workers
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

inline base::Error WebServers::start() {
  if (base::Error e = startFpm()) return e;
  return startNginx();
}

inline base::Error WebServers::startFpm() {
  const int before = fpmReadyCount();
  if (base::Error e = fpm.start("php-fpm8.2", {"--nodaemonize"}, kFpmPid)) return e;
  if (!waitFpmReady(before)) return base::Error("PHP-FPM meldet sich nicht bereit");
  return {};
}

inline base::Error WebServers::startNginx() { return nginx.start("nginx", {"-g", "daemon off;"}, kNginxPid); }

inline void WebServers::stop() {
  nginx.stop();
  fpm.stop();
}

inline int WebServers::fpmReadyCount() {
  const std::string log = testenv::ReadText(kFpmLog);
  int n = 0;
  for (size_t at = log.find("ready to handle connections"); at != std::string::npos;
       at = log.find("ready to handle connections", at + 1)) {
    ++n;
  }
  return n;
}

inline bool WebServers::waitFpmReady(int before, std::chrono::milliseconds limit) {
  return WaitFor([&] { return fpmReadyCount() > before; }, limit);
}

inline std::vector<std::string> ReloadSignals() {
  return {std::string("FAKE_SYSTEMCTL_RELOAD_nginx=") + WebServers::kNginxPid,
          std::string("FAKE_SYSTEMCTL_RELOAD_php8_2_fpm=") + WebServers::kFpmPid};
}

// The request's head and body as given, the reply read to its end.
inline HttpReply HttpExchange(const std::string& request, int port) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval tv = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t split = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, split);
  reply.body = split == std::string::npos ? "" : raw.substr(split + 4);
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) reply.status = std::atoi(raw.substr(9, 3).c_str());
  return reply;
}

inline HttpReply HttpGet(const std::string& host, const std::string& path, int port) {
  return HttpExchange("GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", port);
}

inline HttpReply HttpPost(const std::string& host, const std::string& path, const std::string& contentType,
                          const std::string& body, int port) {
  return HttpExchange("POST " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\nContent-Type: " +
                          contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                      port);
}

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

inline base::Error SelfSignedCert(const std::string& dir, const std::string& name, const std::string& certFile,
                           const std::string& keyFile) {
  if (base::Error e = base::MkdirAll(dir, 0755)) return e;
  Ran r = RunTool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-days", "2", "-subj", "/CN=" + name, "-keyout", dir + "/" + keyFile, "-out",
                              dir + "/" + certFile});
  if (r.status != 0) return base::Error("openssl: " + r.output);
  return {};
}

inline std::optional<uid_t> UserID(const std::string& name) {
  struct passwd* pw = ::getpwnam(name.c_str());
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

inline std::string UserShell(const std::string& name) {
  struct passwd* pw = ::getpwnam(name.c_str());
  return pw ? pw->pw_shell : "";
}

inline void RemoveUserIfPresent(const std::string& name) {
  if (UserID(name)) (void)RunTool("userdel", {name});
}

inline std::optional<Owner> OwnerOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Owner o;
  o.mode = st.st_mode & 07777;
  o.link = S_ISLNK(st.st_mode);
  struct passwd* pw = ::getpwuid(st.st_uid);
  o.user = pw ? pw->pw_name : std::to_string(st.st_uid);
  struct group* gr = ::getgrgid(st.st_gid);
  o.group = gr ? gr->gr_name : std::to_string(st.st_gid);
  return o;
}

namespace detail {

// The one descriptor that holds the lock for the whole process: flock
// locks belong to an open file, so a second one opened here would wait for
// the first forever.
struct WebLockHold {
  int fd = -1;
  int holders = 0;
};

inline WebLockHold& webLockHold() {
  static WebLockHold hold;
  return hold;
}

}  // namespace detail

inline WebStackLock::WebStackLock() {
  detail::WebLockHold& hold = detail::webLockHold();
  if (hold.holders == 0) {
    hold.fd = ::open("/run/lock/kovra-system-web.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (hold.fd >= 0 && ::flock(hold.fd, LOCK_EX) != 0) {
      ::close(hold.fd);
      hold.fd = -1;
    }
    if (hold.fd < 0) return;
  }
  ++hold.holders;
  fd_ = hold.fd;
}

inline WebStackLock::~WebStackLock() {
  if (fd_ < 0) return;
  detail::WebLockHold& hold = detail::webLockHold();
  if (--hold.holders > 0) return;
  ::unlink("/run/lock/kovra-system-web.lock");  // leave nothing behind
  ::close(hold.fd);
  hold.fd = -1;
}

inline Ran RunTool(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  base::ProcessResult res = base::RunProcess(program, args, opts);
  return {res.exitCode, res.output};
}

}  // namespace systest
