// The real agent binary on its socket.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "support/agent_process.h"

namespace {

using testenv::AgentProcess;
using testenv::RawExchange;

TEST(AgentSocket, EnvelopeTexts) {
  AgentProcess agent;
  struct Case {
    std::string request;
    bool shutWrite;
    std::string reply;
  } cases[] = {
      {"{\"action\":\"ping\"}\n", false, "{\"ok\":true,\"data\":{\"version\":\"0.22.2\"}}\n"},
      {"{\"action\":\"ping\",\"params\":{\"x\":1}}\n", false, "{\"ok\":true,\"data\":{\"version\":\"0.22.2\"}}\n"},
      {"{\"action\":\"gibt.es.nicht\"}\n", false, "{\"ok\":false,\"error\":\"unbekannte Aktion: gibt.es.nicht\"}\n"},
      {"kein json\n", false, "{\"ok\":false,\"error\":\"ungültige Anfrage\"}\n"},
      {"{\"action\":5}\n", false, "{\"ok\":false,\"error\":\"ungültige Anfrage\"}\n"},
      {"{\"action\":\"ping\"}", true, ""},  // no line feed before the end: no reply
      {"{\"action\":\"job.get\",\"params\":{\"id\":\"1-1\"}}\n", false,
       "{\"ok\":false,\"error\":\"Job nicht gefunden (Agent neu gestartet?)\"}\n"},
      {"{\"action\":\"job.get\",\"params\":[]}\n", false, "{\"ok\":false,\"error\":\"ungültige Parameter\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawExchange(agent.socketPath(), c.request, c.shutWrite), c.reply) << c.request;
  EXPECT_NE(agent.logText().find("job.get: Fehler: Job nicht gefunden (Agent neu gestartet?)"), std::string::npos);
  EXPECT_NE(agent.logText().find("TESTMODUS: Systembefehle werden nur angezeigt, nicht ausgeführt"), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat(agent.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(AgentSocket, ClientCallsManyAtOnce) {
  AgentProcess agent;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      struct Ping {
        std::string Version;
        static constexpr auto jsonFields() { return std::tuple{base::json::field("version", &Ping::Version)}; }
      } reply;
      if (!agent::CallResult("ping", reply) && reply.Version == "0.22.2") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
  base::Error e = agent::Call("nope");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "unbekannte Aktion: nope");
}

// Every connection holds the thread that serves it until its line comes;
// calls beyond any fixed number of threads must still be answered.
TEST(AgentSocket, ClientsThatSendNothingDoNotHoldUpTheNextCall) {
  AgentProcess agent;
  std::vector<int> silent;
  for (int i = 0; i < 3 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency())); ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, agent.socketPath().c_str(), agent.socketPath().size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, "{\"action\"", 9), 9);  // and then nothing
    silent.push_back(fd);
  }
  EXPECT_FALSE(agent::Call("ping"));
  for (int fd : silent) {
    ASSERT_EQ(::write(fd, ":\"ping\"}\n", 9), 9);
    char reply[256] = "";
    ssize_t n = ::read(fd, reply, sizeof reply - 1);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(reply), "{\"ok\":true,\"data\":{\"version\":\"0.22.2\"}}\n");
    ::close(fd);
  }
}

TEST(AgentSocket, ClientWithoutAgent) {
  testenv::TempDir dir;
  ::setenv("PANEL_RUN", dir.path().c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  base::Error e = agent::Call("ping");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A listener whose backlog is full: connecting to it is refused at once
// until something accepts. Returns the listener; queued holds the clients
// that fill the backlog.
// What a client wrote on conn up to its first line end (or all it sent
// before going quiet for five seconds).
std::string readRequestLine(int conn) {
  std::string got;
  char buf[256];
  struct pollfd c = {conn, POLLIN, 0};
  while (got.find('\n') == std::string::npos && ::poll(&c, 1, 5000) > 0) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int fullListener(const std::string& path, std::vector<int>& queued) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 0), 0);
  int lastErrno = 0;
  for (int i = 0; i < 16 && lastErrno != EAGAIN; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
      queued.push_back(fd);
    } else {
      lastErrno = errno;
      ::close(fd);
    }
  }
  EXPECT_EQ(lastErrno, EAGAIN) << "the backlog never filled";
  return listener;
}

TEST(AgentSocket, ClientWaitsWhileTheBacklogIsFull) {
  testenv::TempDir dir;
  ::setenv("PANEL_RUN", dir.path().c_str(), 1);

  // Nobody ever accepts: the client gives up with the unreachable text.
  {
    std::vector<int> queued;
    int listener = fullListener(dir.sub("agent.sock"), queued);
    base::Error e = agent::Call("ping");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
    for (int fd : queued) ::close(fd);
    ::close(listener);
    ::unlink(dir.sub("agent.sock").c_str());
  }

  // The agent catches up a moment later: the client's call gets through.
  std::vector<int> queued;
  int listener = fullListener(dir.sub("agent.sock"), queued);
  std::thread agentSide([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : queued) ::close(fd);  // their connections end unread
    // Serve until the one request has been answered; a client that gave up
    // leaves the listener idle, which ends this after a few seconds.
    for (bool answered = false; !answered;) {
      struct pollfd p = {listener, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      const std::string got = readRequestLine(conn);
      if (got.find('\n') != std::string::npos) {
        EXPECT_EQ(got, "{\"action\":\"ping\"}\n");
        (void)!::send(conn, "{\"ok\":true}\n", 12, MSG_NOSIGNAL);
        answered = true;
      }
      ::close(conn);
    }
  });
  base::Error e = agent::Call("ping");
  EXPECT_FALSE(e) << e.text();
  agentSide.join();
  ::close(listener);
}

// The reply's data reaches the caller byte for byte: relays write it on as
// the agent sent it, members in the agent's order, spacing and escapes kept.
TEST(AgentSocket, ClientHandsOnTheReplysDataUnchanged) {
  testenv::TempDir dir;
  ::setenv("PANEL_RUN", dir.path().c_str(), 1);
  const std::string data = R"({"zone":"b.test" , "active":[2,1],"a":{"y":"\u00e4\/\"","x":1.50}})";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, dir.sub("agent.sock").c_str(), dir.sub("agent.sock").size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread agentSide([&] {
    struct pollfd p = {listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    readRequestLine(conn);  // what was asked does not matter here
    const std::string line = "{\"ok\":true, \"data\": " + data + " }\n";
    (void)!::send(conn, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(conn);
  });
  base::json::Raw got;
  base::Error e = agent::CallRaw("fw.status", nullptr, &got);
  agentSide.join();
  ::close(listener);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(got.text, data);
}

TEST(AgentSocket, RefusesToRunWithoutRootOrTestMode) {
  testenv::TempDir dir;
  base::ProcessOptions opts;
  opts.extraEnv = {"PANEL_RUN=" + dir.path(), "PANEL_DRYRUN=0"};
  opts.mergeStderr = false;
  // As root, drop to nobody first; the agent must refuse either way.
  auto r = ::geteuid() == 0
               ? base::RunProcess("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                              testenv::KovraBinary(), "agent"}, opts)
               : base::RunProcess(testenv::KovraBinary(), {"agent"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors, "Fehler: der Agent muss als root laufen (oder PANEL_DRYRUN=1 zum Testen)\n");
}

TEST(AgentSocket, PeerOutsideTheAllowedSetIsDroppedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  AgentProcess agent;
  ::chmod(agent.dir().sub("run").c_str(), 0755);
  ::chmod(agent.socketPath().c_str(), 0666);  // let the stranger reach the peer check
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    std::string got = RawExchange(agent.socketPath(), "{\"action\":\"ping\"}\n", false);
    (void)!::write(pipefd[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got, "");
  EXPECT_NE(agent.logText().find("Verbindung abgelehnt (uid " + std::to_string(nobody->pw_uid) + ")"),
            std::string::npos);
  // And the agent still serves everyone else.
  EXPECT_EQ(RawExchange(agent.socketPath(), "{\"action\":\"ping\"}\n", false),
            "{\"ok\":true,\"data\":{\"version\":\"0.22.2\"}}\n");
}

}  // namespace
