// One panel for all the cases of a suite: started for the first case and
// reset (PanelProcess::reset) for each later one, so that a suite pays for
// the start of an agent, a web process and a login once rather than per
// case. For suites whose cases share nothing that the reset does not put
// back; a case that must stop the agent or needs other settings starts a
// panel of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/panel_process.h"

namespace testenv {

class PanelForCases {
 public:
  // Whether the cases share the agent or each gets one of its own.
  enum class Agent { Shared, PerCase };
  // The environments the panel starts with, as PanelProcess takes them.
  explicit PanelForCases(std::vector<std::string> extraEnv = {}, std::vector<std::string> serveEnv = {},
                         Agent agent = Agent::Shared);

  // The panel for the case about to run, its store changed by change.
  PanelProcess& next(const std::function<void(store::Data&)>& change = {});
  // Stops the panel; the suite's TearDownTestSuite calls it.
  void stop() { panel_.reset(); }

 private:
  std::vector<std::string> extraEnv_, serveEnv_;
  Agent agent_;
  std::unique_ptr<PanelProcess> panel_;
};

}  // namespace testenv
