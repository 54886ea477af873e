#include "agent/serve.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "agent/jobs.h"
#include "agent/protocol.h"
#include "agent/registry.h"
#include "agent/socket_io.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/log.h"
#include "paths/paths.h"

namespace agent {
namespace {

constexpr auto kConnectionDeadline = std::chrono::minutes(10);

// The uid of the process at the other end, or -1.
int peerUID(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<int>(cred.uid);
}

std::string encodeReply(const Response& r) { return base::json::Marshal(r) + "\n"; }

void handle(int fd, const std::set<int>& allowed) {
  FdCloser closer(fd);
  const int uid = peerUID(fd);
  if (uid < 0 || allowed.count(uid) == 0) {
    base::Logf("Verbindung abgelehnt (uid {})", uid);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kConnectionDeadline;
  auto line = readLine(fd, deadline, 64 << 10);
  if (line.err) return;  // ended or failed before a line feed: no reply

  Request req;
  Response reply;
  if (base::json::Unmarshal(line.value, req)) {
    reply.Error = "ungültige Anfrage";
  } else if (const Handler* h = Lookup(req.Action); h == nullptr) {
    reply.Error = "unbekannte Aktion: " + req.Action;
  } else {
    auto result = safeCall(*h, req.Params);
    if (result.err) {
      reply.Error = result.err.text();
      base::Logf("{}: Fehler: {}", req.Action, result.err.text());
    } else {
      reply.OK = true;
      reply.Data = result.value.empty() ? base::json::Raw("null") : std::move(result.value);
    }
  }
  (void)writeAll(fd, encodeReply(reply), deadline);
}

std::set<int> allowedPeers() {
  std::set<int> allowed = {0};
  if (paths::DryRun()) allowed.insert(static_cast<int>(::getuid()));
  return allowed;
}

}  // namespace

base::Error Serve() {
  if (::geteuid() != 0 && !paths::DryRun()) {
    return base::Error("der Agent muss als root laufen (oder PANEL_DRYRUN=1 zum Testen)");
  }
  const std::string runDir = paths::Run();
  if (base::Error e = base::MkdirAll(runDir, 0755)) return e;
  (void)base::MkdirAll(paths::Join(paths::Log(), "jobs"), 0750);

  std::thread([] { pruneJobLogs(); }).detach();

  const std::string sockPath = paths::Socket();
  (void)::unlink(sockPath.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return base::ErrnoError("socket", sockPath, errno);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (sockPath.size() >= sizeof addr.sun_path) {
    ::close(listener);
    return base::Error("listen unix " + sockPath + ": Pfad zu lang");
  }
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  if (::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 512) != 0) {
    base::Error e = base::ErrnoError("listen unix", sockPath, errno);
    ::close(listener);
    return e;
  }

  std::set<int> allowed = allowedPeers();
  char buf[4096];
  struct group gr;
  struct group* grFound = nullptr;
  if (::getgrnam_r(base::ProgramName, &gr, buf, sizeof buf, &grFound) == 0 && grFound) {
    (void)::chown(sockPath.c_str(), 0, grFound->gr_gid);
  }
  struct passwd pw;
  struct passwd* pwFound = nullptr;
  if (::getpwnam_r(base::ProgramName, &pw, buf, sizeof buf, &pwFound) == 0 && pwFound) {
    allowed.insert(static_cast<int>(pwFound->pw_uid));
  }
  if (::chmod(sockPath.c_str(), 0660) != 0) {
    base::Error e = base::ErrnoError("chmod", sockPath, errno);
    ::close(listener);
    return e;
  }

  const auto peers = std::make_shared<const std::set<int>>(std::move(allowed));
  if (paths::DryRun()) base::LogLine("TESTMODUS: Systembefehle werden nur angezeigt, nicht ausgeführt");
  base::Logf("{}-Agent {} lauscht auf {}", base::ProductName, base::BuildVersion, sockPath);

  while (true) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        // Transient: running out of descriptors must not end the agent.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      base::Error e = base::ErrnoError("accept", sockPath, errno);
      ::close(listener);
      return e;
    }
    try {
      std::thread([conn, peers] {
        try {
          handle(conn, *peers);
        } catch (const std::exception& e) {
          base::Logf("Verbindung: interner Fehler: {}", e.what());
        } catch (...) {
          base::LogLine("Verbindung: interner Fehler");
        }
      }).detach();
    } catch (const std::exception& e) {
      // No thread available: drop this connection, keep serving.
      ::close(conn);
      base::Logf("Verbindung: interner Fehler: {}", e.what());
    }
  }
}

}  // namespace agent
