#include "agent/serve.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/jobs.h"
#include "agent/protocol.h"
#include "agent/registry.h"
#include "agent/socket_io.h"
#include "agent/start_tasks.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/identity.h"
#include "base/log.h"
#include "paths/paths.h"

namespace agent {
namespace {

constexpr auto kConnectionDeadline = std::chrono::minutes(10);
// Calls served at once: above the web server's own bound on workers, so
// every request of it that waits for the agent is served, with room for the
// job watchers beside them.
constexpr size_t kMaxConnections = 512;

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

// Connections are served by a set of threads that each wait in accept and
// serve the connection they take themselves: a thread made and ended per
// call, or a hand-off to another thread, cost more than most actions. When
// the last waiting thread takes a connection it first starts another, so a
// handler that waits (a reload, a certificate) never holds up the next call;
// threads beyond the processors end after a while without calls. At the
// bound, calls wait in the socket's backlog for a thread to come back.
class Acceptor {
 public:
  Acceptor(int listener, std::string path, std::shared_ptr<const std::set<int>> peers)
      : listener_(listener), path_(std::move(path)), peers_(std::move(peers)),
        base_(std::max(4u, std::thread::hardware_concurrency())) {}

  // Serves until accepting fails; returns that error.
  base::Error run() {
    // A waiting accept returns after this long, so a thread beyond the
    // base can end.
    timeval idle{30, 0};
    (void)::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    for (unsigned i = 0; i < base_; ++i) spawn();
    std::unique_lock<std::mutex> lock(mu_);
    // The agent is idle most of the time, and the allocator keeps what a
    // burst of calls left behind in every thread's arena: a second without
    // calls after some hands it back.
    uint64_t last = 0;
    bool trimmed = true;
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return static_cast<bool>(failed_); })) {
      const uint64_t now = served_.load();
      if (now != last) {
        last = now;
        trimmed = false;
      } else if (!trimmed) {
        lock.unlock();
        base::ReleaseFreedMemory();
        lock.lock();
        trimmed = true;
      }
    }
    return failed_;
  }

 private:
  void spawn() {
    if (threads_.fetch_add(1) >= kMaxConnections) {
      threads_.fetch_sub(1);
      return;
    }
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::exception& e) {
      // The others serve on; the next connection tries again.
      threads_.fetch_sub(1);
      base::Logf("Verbindung: kein weiterer Thread: {}", e.what());
    }
  }

  void loop() {
    while (true) {
      waiting_.fetch_add(1);
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int err = errno;
      const int stillWaiting = waiting_.fetch_sub(1) - 1;
      if (conn >= 0) {
        if (stillWaiting == 0) spawn();
        serve(conn);
        served_.fetch_add(1);
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Idle for a while: a thread beyond the base ends.
        if (retire()) return;
        continue;
      }
      if (err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Transient: running out of descriptors must not end the agent.
        if (err != EINTR && err != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (!failed_) failed_ = base::ErrnoError("accept", path_, err);
      cv_.notify_all();
      return;
    }
  }

  bool retire() {
    unsigned n = threads_.load();
    while (n > base_) {
      if (threads_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  void serve(int conn) {
    try {
      handle(conn, *peers_);
    } catch (const std::exception& e) {
      base::Logf("Verbindung: interner Fehler: {}", e.what());
    } catch (...) {
      base::LogLine("Verbindung: interner Fehler");
    }
  }

  const int listener_;
  const std::string path_;
  const std::shared_ptr<const std::set<int>> peers_;
  const unsigned base_;
  std::atomic<unsigned> threads_{0};
  std::atomic<int> waiting_{0};
  std::atomic<uint64_t> served_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  base::Error failed_;
};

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
  base::BoundHeap();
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
  runStartTasks();

  // Never freed: its threads may still be in handlers while the process
  // exits.
  auto* acceptor = new Acceptor(listener, sockPath, peers);
  base::Error e = acceptor->run();
  ::close(listener);
  return e;
}

}  // namespace agent
