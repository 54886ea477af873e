/*
 * Builds up and tears down the machine state one suite runs on. The constructor checks the needs
 * and then starts the servers asked for; the first failure leaves its text in skip_, and an empty
 * skip_ is what ready() means. Later starts build on earlier ones: agentEnv() reads servers_ and
 * pebbleUp_, so pebble has to run before the agent or panel that is to use it. The destructor
 * undoes the steps, and serversUp_ and pebbleUp_ tell it which of them were reached.
 */
#include "stack.h"

#include <unistd.h>

#include "base/files.h"
#include "reload.h"
#include "shared_servers.h"

namespace systest {

std::string Unmet(const Needs& needs) {
  if (::geteuid() != 0) return "needs root: " + needs.asRoot;
  for (const auto& tool : needs.tools) {
    if (base::LookPath(tool).empty() && !base::FileExists("/usr/sbin/" + tool)) return "missing " + tool;
  }
  for (int port : needs.ports) {
    if (PortBusy(port)) return "port " + std::to_string(port) + " is already in use";
  }
  return "";
}

namespace {

// The server bits add programs to the suite's own list: kWeb is 3, so both the php-fpm8.2 and the
// nginx test match, while kMariaDB (4) adds its four programs.
Needs withServerNeeds(Needs needs, unsigned servers) {
  if (servers & kFpm) needs.tools.push_back("php-fpm8.2");
  if (servers & kNginx) needs.tools.push_back("nginx");
  if (servers & kMariaDB) {
    for (const char* tool : {"mariadbd", "mariadb", "mariadb-dump", "mariadb-install-db"}) needs.tools.push_back(tool);
  }
  return needs;
}

}  // namespace

Stack::Stack(const Needs& needs, unsigned servers, std::vector<std::string> users)
    : servers_(servers), users_(std::move(users)) {
  skip_ = Unmet(withServerNeeds(needs, servers));
  if (skip_.empty()) skip_ = startServers();
}

std::string Stack::startServers() {
  SharedServers& shared = SharedServers::Get();
  if (std::string why = shared.start(servers_); !why.empty()) return why;
  serversUp_ = true;
  // Kept while the servers run: their work folders are part of what the
  // suite finds and leaves.
  if (servers_ & kWeb) KeepWebMachineState(snap_);
  if (servers_ & kMariaDB) dbBefore_ = std::make_unique<MariaDBContents>(shared.contents());
  return "";
}

std::unique_ptr<Stack> Stack::Open(const Needs& needs, unsigned servers, std::vector<std::string> users,
                                   const std::function<std::string(Stack&)>& setUp) {
  auto stack = std::make_unique<Stack>(needs, servers, std::move(users));
  if (stack->ready() && setUp) {
    // The stack is returned even when the set-up fails, so its destructor still undoes what was
    // done up to then.
    if (const std::string reason = setUp(*stack); !reason.empty()) stack->fail(reason);
  }
  return stack;
}

Stack::~Stack() {
  // The processes go first, so that none of them still writes while the snapshot is restored and
  // the shared servers are reset.
  panel_.reset();
  agent_.reset();
  own_.clear();
  if (pebbleUp_) pebble_.stop();
  snap_.restore();
  if (serversUp_) SharedServers::Get().reset(servers_, dbBefore_ ? *dbBefore_ : MariaDBContents());
  for (const auto& user : users_) RemoveUserIfPresent(user);
}

void Stack::fail(const std::string& reason) { skip_ = reason; }

pid_t Stack::nginxPid() const { return SharedServers::Get().web().nginx.pid(); }

MariaDB& Stack::mariadb() { return SharedServers::Get().mariadb(); }

base::Error Stack::startPebble() {
  for (const char* tool : {"pebble", "pebble-challtestsrv", "certbot"}) {
    if (base::LookPath(tool).empty()) return base::Error(std::string("missing ") + tool);
  }
  if (base::Error e = pebble_.start(scratch_.path())) return e;
  pebbleUp_ = true;
  return {};
}

// References into a std::list stay valid when more elements are added, so a suite can keep one
// server while it asks for the next.
Server& Stack::ownServer(int stopSignal) { return own_.emplace_back(stopSignal); }

bool Stack::reloadNginx() { return ReloadNginx(nginxPid()); }

std::vector<std::string> Stack::agentEnv(std::vector<std::string> extra) const {
  std::vector<std::string> env;
  if (servers_ & kWeb) env = ReloadSignals();
  if (servers_ & kMariaDB) env.push_back("FAKE_SYSTEMCTL_ACTIVE=mariadb");
  if (pebbleUp_) {
    for (const auto& e : pebble_.certbotEnv()) env.push_back(e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

testenv::PanelProcess& Stack::startPanel(std::vector<std::string> agentEnv, std::vector<std::string> serveEnv) {
  panel_ = std::make_unique<testenv::PanelProcess>(this->agentEnv(std::move(agentEnv)), std::move(serveEnv), false);
  return *panel_;
}

std::string Stack::addSite(const std::string& domain) {
  // Read before the request: taken afterwards, the count could already include the reload for this
  // site.
  const int ready = WebServers::fpmReadyCount();
  auto made = panel().loggedIn()->post("/api/domains", R"({"domain":")" + domain + R"(","php":"8.2"})");
  if (made.status != 201) return "site not created: " + made.body;
  (void)WebServers::waitFpmReady(ready);
  return "";
}

testenv::AgentProcess& Stack::startAgent(std::vector<std::string> env, std::vector<std::string> launcher) {
  agent_ = std::make_unique<testenv::AgentProcess>(false, agentEnv(std::move(env)), std::move(launcher));
  return *agent_;
}

}  // namespace systest
