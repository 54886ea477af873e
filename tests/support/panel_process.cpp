#include "support/panel_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "support/standins.h"

namespace testenv {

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
  auto made = RunKovra({"admin", "passwd", kAdminUser, kAdminPassword}, env_);
  if (made.exitCode != 0) throw std::runtime_error("admin passwd failed: " + made.errors);
  startServe();
}

PanelProcess::~PanelProcess() { stopServe(); }

void PanelProcess::startServe() {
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
  char arg0[] = "kovra";
  char arg1[] = "serve";
  char* argv[] = {arg0, arg1, nullptr};
  serve_ = ::fork();
  if (serve_ == 0) {
    IntoTestChild(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  HttpClient probe(baseURL());
  for (int i = 0; i < 1000; ++i) {
    if (probe.get("/api/health").status == 200) return;
    int status;
    if (::waitpid(serve_, &status, WNOHANG) == serve_) {
      serve_ = -1;
      throw std::runtime_error("kovra serve ended: " + serveLog());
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
  auto c = client();
  auto r = c->post("/api/login", std::string("{\"user\":\"") + kAdminUser + "\",\"password\":\"" + kAdminPassword + "\"}");
  if (r.status != 200) throw std::runtime_error("login failed: " + std::to_string(r.status) + " " + r.body + r.error);
  return c;
}

}  // namespace testenv
