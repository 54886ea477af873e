// Opens ports for a service the panel sets up, but only while ufw is active:
// a server without a firewall is left without one.
#pragma once

#include <string>
#include <vector>

#include "agent/runner.h"

namespace hostagent {

// Each spec ("21/tcp", "40000:40100/tcp") through `ufw allow`, in order;
// failures are ignored. Nothing in test mode.
void openFirewall(agent::Writer* log, const std::vector<std::string>& specs);

}  // namespace hostagent
