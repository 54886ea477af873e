// The whole panel for end-to-end tests: the real `kovra agent` and
// `kovra serve` in test mode on a free loopback port, with throw-away
// directories, one login and every outside address on loopback (the DNS
// check asks a zone of the harness's own). Later suites extend the same
// harness.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/agent_process.h"
#include "support/dns_zone.h"
#include "support/http_client.h"
#include "support/testenv.h"

namespace testenv {

inline constexpr const char* kAdminUser = "admin";
inline constexpr const char* kAdminPassword = "richtig-geheim-1";

class PanelProcess {
 public:
  explicit PanelProcess(std::vector<std::string> extraEnv = {});
  // serveEnv: entries for `kovra serve` alone, replacing those of the same
  // name (e.g. "PANEL_DRYRUN=0" for a web side out of test mode beside an
  // agent in test mode). agentDryRun false: a real agent (root only), and
  // the web side out of test mode too.
  // serveBinary: the program that runs `kovra serve` ("" for the one under
  // test), e.g. the build that trusts the tests' update key.
  PanelProcess(std::vector<std::string> extraEnv, std::vector<std::string> serveEnv, bool agentDryRun = true,
               std::string serveBinary = "");
  ~PanelProcess();
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // A client already logged in as the admin.
  std::unique_ptr<HttpClient> loggedIn();
  std::unique_ptr<HttpClient> client() { return std::make_unique<HttpClient>(baseURL()); }

  void stopAgent() { agent_->stop(); }
  // Changes store.json while the web process is stopped, then starts it again.
  void editStore(const std::function<void(store::Data&)>& change);
  std::string storeText() const;
  // store.json as read now (an empty document when it does not decode),
  // the texts of its activity log (newest first) and the newest of them.
  store::Data stored() const;
  std::vector<std::string> activityTexts() const;
  std::string lastActivity() const;
  void stopServe();
  void startServe();
  // Entries for the following starts of `kovra serve`, replacing those of
  // the same name.
  void setServeEnv(const std::vector<std::string>& entries);
  std::string serveLog() const;
  pid_t servePid() const { return serve_; }
  const TempDir& dir() const { return agent_->dir(); }
  AgentProcess& agent() { return *agent_; }

 private:
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<DnsZone> zone_;
  std::vector<std::string> env_;
  std::string serveBinary_;
  int port_ = 0;
  pid_t serve_ = -1;
};

int FreePort();

}  // namespace testenv
