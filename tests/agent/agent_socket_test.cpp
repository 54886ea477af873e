// The real agent binary on its socket.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(AgentSocket, ClientWithoutAgent) {
  testenv::TempDir dir;
  ::setenv("PANEL_RUN", dir.path().c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  base::Error e = agent::Call("ping");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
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
