// Opens ports in the ufw firewall, but only while it is active: on a server
// without an active firewall every port is reachable anyway, and enabling
// ufw is the administrator's decision.
#pragma once

#include <string>
#include <vector>

#include "agent/runner.h"

namespace hostagent {

// specs such as "25/tcp" or "40000:40100/tcp"; failures are not reported.
void openFirewall(agent::Writer& log, const std::vector<std::string>& specs);

}  // namespace hostagent
