// The fixture the system suites share: what a suite needs of the machine
// (it skips with the reason where that is missing), the real servers it
// asks for (shared by the suites of a run, see shared_servers.h), a
// snapshot of what the suite changes, a scratch folder and the panel or
// agent it drives. Its end stops what the suite started, puts the machine
// back and has the shared servers drop what the suite left in them.
#pragma once

#include <signal.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acme.h"
#include "machine.h"
#include "support/agent_process.h"
#include "support/panel_process.h"
#include "support/testenv.h"

namespace systest {

class MariaDB;
struct MariaDBContents;

// What a suite needs before it starts anything.
struct Needs {
  std::string asRoot = "";              // what it does as root: why it skips when not root
  std::vector<std::string> tools = {};  // programs on PATH (or in /usr/sbin)
  std::vector<int> ports = {};          // loopback ports nothing may listen on yet
};

// Why a suite with these needs cannot run here; "" when it can.
std::string Unmet(const Needs& needs);

// The real servers a suite may ask the stack for.
enum StackServers : unsigned {
  kNoServers = 0,
  kFpm = 1,    // php-fpm8.2 with the machine's configuration
  kNginx = 2,  // nginx with the machine's configuration, on ports 80 and 443
  kWeb = kFpm | kNginx,
  kMariaDB = 4,  // a MariaDB server of the suites' own on the distribution's socket
};

class Stack {
 public:
  // The servers are those the suites of a run share (SharedServers); the
  // web stack's files are kept once they run. users: the system users the
  // suite's sites add, removed again at the end.
  Stack(const Needs& needs, unsigned servers, std::vector<std::string> users = {});
  // The stack and, where it is ready, the suite's own set-up on it, whose
  // answer, when not empty, is the reason the suite's tests skip.
  static std::unique_ptr<Stack> Open(const Needs& needs, unsigned servers, std::vector<std::string> users,
                                     const std::function<std::string(Stack&)>& setUp);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  bool ready() const { return skip_.empty(); }
  const std::string& skip() const { return skip_; }
  // A later step of the set-up failed: the suite's tests skip with this.
  void fail(const std::string& reason);

  Snapshot& snap() { return snap_; }
  const testenv::TempDir& scratch() const { return scratch_; }
  // The nginx master, for the tests that signal it.
  pid_t nginxPid() const;
  MariaDB& mariadb();

  // pebble in the scratch folder; its certbot settings go into the
  // environment of the panel or agent started after it.
  base::Error startPebble();
  acmetest::Pebble& pebble() { return pebble_; }
  // A server of the suite's own, stopped before the machine is put back.
  Server& ownServer(int stopSignal = SIGQUIT);
  // nginx reads its configuration again; false when its workers did not
  // change over to it.
  bool reloadNginx();

  // The real agent as root (with the web side, for a panel), its
  // systemctl turning the reloads of the stack's servers into signals.
  testenv::PanelProcess& startPanel(std::vector<std::string> agentEnv = {}, std::vector<std::string> serveEnv = {});
  testenv::AgentProcess& startAgent(std::vector<std::string> env = {}, std::vector<std::string> launcher = {});
  testenv::PanelProcess& panel() { return *panel_; }
  testenv::AgentProcess& agent() { return panel_ ? panel_->agent() : *agent_; }
  // The sites' folder of that agent.
  std::string www() { return agent().dir().sub("www"); }
  // A site made through the panel's interface, served once PHP-FPM has
  // taken its pool; the reason when it could not be made.
  std::string addSite(const std::string& domain);

 private:
  std::string startServers();
  std::vector<std::string> agentEnv(std::vector<std::string> extra) const;

  unsigned servers_;
  std::vector<std::string> users_;
  std::string skip_;
  bool serversUp_ = false;
  Snapshot snap_;
  std::unique_ptr<MariaDBContents> dbBefore_;
  testenv::TempDir scratch_;
  acmetest::Pebble pebble_;
  bool pebbleUp_ = false;
  std::list<Server> own_;
  std::unique_ptr<testenv::AgentProcess> agent_;
  std::unique_ptr<testenv::PanelProcess> panel_;
};

// A suite whose tests share one Stack, made by the suite's own
// SetUpTestSuite; each test skips with the reason the stack gives.
template <class Suite>
class StackTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { stack.reset(); }
  void SetUp() override {
    if (!stack) GTEST_SKIP() << "the suite's set-up failed";
    if (!stack->ready()) GTEST_SKIP() << stack->skip();
  }
  static inline std::unique_ptr<Stack> stack;
};

// The same for a suite that drives a panel: each test has a client of its
// own, logged in as the admin.
template <class Suite>
class PanelTest : public StackTest<Suite> {
 protected:
  void SetUp() override {
    StackTest<Suite>::SetUp();
    if (!this->IsSkipped()) c = StackTest<Suite>::stack->panel().loggedIn();
  }
  std::unique_ptr<testenv::HttpClient> c;
};

}  // namespace systest
