#include "support/panel_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "store/lock.h"
#include "store/password.h"
#include "support/port_owner.h"
#include "support/standins.h"

namespace testenv {
namespace {

// The folders of a panel that its cases write to (the agent in test mode
// lays out site folders, the web side keeps its spools in the data folder).
// The run folder holds the agent's socket and the log folder its job logs,
// which a job still running may write to.
constexpr const char* kCaseFolders[] = {"etc", "data", "opt", "www"};

// Every path below the case folders, links not followed.
std::set<std::string> entriesBelow(const std::string& root) {
  std::set<std::string> paths;
  for (const char* folder : kCaseFolders) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root + "/" + folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      paths.insert(it->path().string());
    }
  }
  return paths;
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

PanelProcess::PanelProcess(std::vector<std::string> extraEnv) : PanelProcess(std::move(extraEnv), {}) {}

PanelProcess::PanelProcess(std::vector<std::string> extraEnv, std::vector<std::string> serveEnv, bool agentDryRun,
                           std::string serveBinary)
    : agent_(std::make_unique<AgentProcess>(agentDryRun, extraEnv)),
      serveBinary_(serveBinary.empty() ? KovraBinary() : std::move(serveBinary)) {
  env_ = agent_->env();
  SetEntries(env_, serveEnv);
  // The DNS check answers from a zone of its own that holds no names, unless
  // the test brings its own.
  if (!HasEntry(extraEnv, "PANEL_TEST_RESOLVER") && !HasEntry(serveEnv, "PANEL_TEST_RESOLVER") &&
      DnsZone::available()) {
    zone_ = std::make_unique<DnsZone>(std::vector<std::string>{}, std::vector<std::string>{"#"});
    if (zone_->running()) SetEntries(env_, {"PANEL_TEST_RESOLVER=" + zone_->address()});
  }
  port_ = FreePort();
  env_.push_back("PANEL_LISTEN=127.0.0.1:" + std::to_string(port_));
  seedAdmin();
  startServe();
  seedStore_ = storeText();
  startEnv_ = env_;
  startEntries_ = entriesBelow(dir().path());
}

// The admin as `kovra admin passwd admin <kAdminPassword>` stores it, its key
// derived once for the whole test program: run per panel, the command took
// seconds of every start under the sanitizers. The command itself has its
// own tests.
namespace {
const store::User& seededAdmin() {
  static const store::User admin = [] {
    store::Data scratch;
    if (base::Error e = scratch.SetPassword(kAdminUser, "admin", kAdminPassword)) {
      throw std::runtime_error("admin password: " + e.text());
    }
    return scratch.Users.at(0);
  }();
  return admin;
}
}  // namespace

void PanelProcess::seedAdmin() {
  const std::string data = dir().sub("data");
  auto lock = store::LockStore(data, false);
  if (lock.err) throw std::runtime_error("store lock: " + lock.err.text());
  auto st = store::Store::Open(data);
  if (st.err) throw std::runtime_error("store: " + st.err.text());
  base::Error e = st.value->Update([](store::Data& d) {
    store::User admin = seededAdmin();
    admin.Created = base::Time::Now();
    d.Users.push_back(admin);
    d.Log("system", std::string("Passwort für ") + kAdminUser + " über die Kommandozeile gesetzt");
    return base::Error();
  });
  if (e) throw std::runtime_error("store: " + e.text());
}

PanelProcess::~PanelProcess() { stopServe(); }

void PanelProcess::startServe() {
  // A port taken by a suite beside this one between the look and the bind
  // ends the web process with "address already in use": then another port.
  while (!spawnServe()) {
    port_ = FreePort();
    const std::vector<std::string> listen = {"PANEL_LISTEN=127.0.0.1:" + std::to_string(port_)};
    SetEntries(env_, listen);
    SetEntries(startEnv_, listen);
  }
}

bool PanelProcess::spawnServe() {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("PANEL_", 0) != 0 && entry.rfind("PATH=", 0) != 0) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), env_.begin(), env_.end());
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = serveBinary_;
  std::string logPath = dir().sub("serve.stderr");
  const size_t logBefore = serveLog().size();
  char arg0[] = "kovra";
  char arg1[] = "serve";
  char* argv[] = {arg0, arg1, nullptr};
  serve_ = ::fork();
  if (serve_ == 0) {
    IntoTestChild(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // Up once it answers on its port and holds that port itself: until it
  // binds, another suite's panel may answer there.
  HttpClient probe(baseURL());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (HoldsPort(serve_, port_, PortKind::Tcp) && probe.get("/api/health").status == 200) return true;
    int status;
    if (::waitpid(serve_, &status, WNOHANG) == serve_) {
      serve_ = -1;
      const std::string said = serveLog().substr(logBefore);
      if (said.find("address already in use") != std::string::npos) return false;
      throw std::runtime_error("kovra serve ended: " + said);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopServe();
  throw std::runtime_error("kovra serve did not answer: " + serveLog());
}

void PanelProcess::stopServe() {
  if (serve_ <= 0) return;
  ::kill(serve_, SIGTERM);
  int status;
  ::waitpid(serve_, &status, 0);
  serve_ = -1;
}

void PanelProcess::editStore(const std::function<void(store::Data&)>& change) {
  stopServe();
  {
    auto st = store::Store::Open(dir().sub("data"));
    if (st.err) throw std::runtime_error("store: " + st.err.text());
    base::Error e = st.value->Update([&](store::Data& d) {
      change(d);
      return base::Error();
    });
    if (e) throw std::runtime_error("store: " + e.text());
  }
  startServe();
}

void PanelProcess::reset(const std::function<void(store::Data&)>& change, bool newAgent) {
  stopServe();
  if (agent_->running()) {
    waitForJobs();
    agent_->waitIdle();  // a picture the web process asked for, say
  }
  if (newAgent) agent_->stop();
  if (!agent_->running()) agent_->start();
  agent_->pointHere();
  removeAdded();
  store::Data fresh;
  if (base::Error e = base::json::Unmarshal(seedStore_, fresh)) throw std::runtime_error("seed: " + e.text());
  {
    auto st = store::Store::Open(dir().sub("data"));
    if (st.err) throw std::runtime_error("store: " + st.err.text());
    base::Error e = st.value->Update([&](store::Data& d) {
      fresh.Sessions = d.Sessions;
      d = fresh;
      if (change) change(d);
      return base::Error();
    });
    if (e) throw std::runtime_error("store: " + e.text());
  }
  if (::truncate(dir().sub("serve.stderr").c_str(), 0) != 0) throw std::runtime_error("serve log not emptied");
  agent_->clearLog();
  env_ = startEnv_;
  startServe();
}

// A job that a case left running could still write into the next case's
// folders and log.
void PanelProcess::waitForJobs() const {
  for (int i = 0; i < 1200; ++i) {
    const std::string jobs = RawExchange(agent_->socketPath(), "{\"action\":\"job.list\"}\n", false);
    if (jobs.find("\"status\":\"running\"") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("a job of the previous case is still running");
}

void PanelProcess::removeAdded() const {
  // A folder removed takes what it holds along; those paths are gone by the
  // time the loop reaches them.
  for (const auto& path : entriesBelow(dir().path())) {
    if (!startEntries_.count(path)) RemoveAll(path);
  }
}

void PanelProcess::setServeEnv(const std::vector<std::string>& entries) { SetEntries(env_, entries); }

std::string PanelProcess::storeText() const { return ReadText(dir().sub("data/store.json")); }

store::Data PanelProcess::stored() const {
  store::Data d;
  if (base::json::Unmarshal(storeText(), d)) return store::Data{};
  return d;
}

std::vector<std::string> PanelProcess::activityTexts() const {
  std::vector<std::string> out;
  for (const auto& a : stored().Activity) out.push_back(a.Text);
  return out;
}

std::string PanelProcess::lastActivity() const {
  auto d = stored();
  return d.Activity.empty() ? "" : d.Activity.front().Text;
}

std::string PanelProcess::serveLog() const { return ReadText(dir().sub("serve.stderr")); }

std::unique_ptr<HttpClient> PanelProcess::loggedIn() {
  std::lock_guard<std::mutex> hold(sessionMu_);
  if (!session_.empty()) {
    auto c = client();
    c->cookies = session_;
    if (c->get("/api/me").status == 200) return c;
  }
  auto c = logIn();
  session_ = c->cookies;
  return c;
}

std::unique_ptr<HttpClient> PanelProcess::logIn() {
  auto c = client();
  auto r = c->post("/api/login", std::string("{\"user\":\"") + kAdminUser + "\",\"password\":\"" + kAdminPassword + "\"}");
  if (r.status != 200) throw std::runtime_error("login failed: " + std::to_string(r.status) + " " + r.body + r.error);
  return c;
}

}  // namespace testenv
