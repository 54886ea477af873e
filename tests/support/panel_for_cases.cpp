/*
 * Creates the panel on demand: an empty pointer, at first or after stop(), makes next() build one.
 */
#include "support/panel_for_cases.h"

namespace testenv {

PanelForCases::PanelForCases(std::vector<std::string> extraEnv, std::vector<std::string> serveEnv, Agent agent)
    : extraEnv_(std::move(extraEnv)), serveEnv_(std::move(serveEnv)), agent_(agent) {}

PanelProcess& PanelForCases::next(const std::function<void(store::Data&)>& change) {
  if (panel_) {
    panel_->reset(change, agent_ == Agent::PerCase);
  } else {
    panel_ = std::make_unique<PanelProcess>(extraEnv_, serveEnv_);
    // editStore restarts the web process, so an empty change skips it.
    if (change) panel_->editStore(change);
  }
  return *panel_;
}

}  // namespace testenv
