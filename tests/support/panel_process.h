// The whole panel for end-to-end tests: the real `kovra agent` and
// `kovra serve` in test mode on a free loopback port, with throw-away
// directories, one login and every outside address on loopback (the DNS
// check asks a zone of the harness's own). Later suites extend the same
// harness.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
// A serve entry for cases that only wait for a job's outcome: the web side
// watches jobs at this pace instead of every 1.5 s. Cases that act while a
// watched job still counts as running keep the real pace.
inline constexpr const char* kQuickJobPoll = "PANEL_TEST_JOB_POLL=100";
// Serve entries that put the web process's own passes (the online-update
// check 15 s and the package check 20 s after its start) off for an hour,
// for cases that read or count what those would change.
inline std::vector<std::string> NoOwnPasses() {
  return {"PANEL_TEST_UPDATE_DELAY=3600000", "PANEL_TEST_APT_DELAY=3600000"};
}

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
  // A client logged in as the admin, on the panel's one session: logged in
  // at the first call and again once that session has ended (logout,
  // password change, a store without it). Every login costs one full key
  // derivation, seconds under the sanitizers.
  std::unique_ptr<HttpClient> loggedIn();
  // A client on a session of its own, logged in now.
  std::unique_ptr<HttpClient> logIn();
  std::unique_ptr<HttpClient> client() { return std::make_unique<HttpClient>(baseURL()); }

  void stopAgent() { agent_->stop(); }
  // Changes store.json while the web process is stopped, then starts it again.
  void editStore(const std::function<void(store::Data&)>& change);
  // For suites whose cases share one panel: back to the panel as it started,
  // with change applied to its store. The web process starts afresh with
  // the environment it first had; the store holds the seeded admin again
  // (and the sessions, so loggedIn() needs no new login); whatever the cases
  // added to the configuration, data, program and web folders is gone; the
  // logs of both processes start empty. The agent keeps running, its job
  // table with it (once its jobs, and the requests the stopped web process
  // left it, have ended); one a case stopped starts again, and so does
  // every agent with newAgent, for cases that must not meet what an agent
  // keeps in memory (its statistics, say).
  void reset(const std::function<void(store::Data&)>& change = {}, bool newAgent = false);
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
  void seedAdmin();
  // Starts `kovra serve` and waits until it answers on its port; false
  // when the port was taken before it could listen.
  bool spawnServe();
  void waitForJobs() const;
  void removeAdded() const;

  // What a fresh panel holds: store.json as seeded, the paths below the
  // folders the cases may add to.
  std::string seedStore_;
  std::set<std::string> startEntries_;
  std::vector<std::string> startEnv_;

  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<DnsZone> zone_;
  std::vector<std::string> env_;
  std::string serveBinary_;
  int port_ = 0;
  pid_t serve_ = -1;
  std::mutex sessionMu_;
  std::map<std::string, std::string> session_;  // the cookies of loggedIn()'s session
};

int FreePort();

}  // namespace testenv
