// Starts the real `kovra agent` in test mode on throw-away directories and
// stops it again. Shared by every suite that talks to a live agent.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/testenv.h"

namespace testenv {

class AgentProcess {
 public:
  // Starts the agent with PANEL_DRYRUN=1 (unless dryRun is false and the
  // test runs as root) and the stand-ins of StandInEnv, and points this
  // process's PANEL_RUN at it, so that agent::Call reaches it. extraEnv
  // entries replace those of the same name (PATH too). A launcher, when
  // given, is a program and its arguments that ends by running the agent's
  // command line it is handed (in its own process, so that stopping it stops
  // the agent).
  explicit AgentProcess(bool dryRun = true, std::vector<std::string> extraEnv = {},
                        std::vector<std::string> launcher = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void stop();
  void start();  // again, after stop()
  // Points this process's PANEL_RUN (and log and data folder) at this agent
  // again, after another one took them over.
  void pointHere() const;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string socketPath() const { return dir_.sub("run/agent.sock"); }
  std::string logText() const;  // what the agent wrote to standard error
  void clearLog();              // logText() starts empty again
  // Waits until the agent answers no request: one that a stopped web
  // process left behind may still write into the folders.
  void waitIdle() const;
  const TempDir& dir() const { return dir_; }
  std::vector<std::string> env() const;  // the PANEL_* entries it runs with

 private:
  TempDir dir_;
  std::vector<std::string> env_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
};

// Sends bytes on a fresh connection to a unix socket, optionally shuts the
// writing side, and returns what came back before the agent closed.
std::string RawExchange(const std::string& socketPath, const std::string& bytes, bool shutWrite);

}  // namespace testenv
