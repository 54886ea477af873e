// The system services the agent may show and act on. The agent's own
// default is small; an edition widens it once at start-up, before the agent
// serves anything, and the lists are only read afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace agent {

using ExtraServicesFn = std::function<std::vector<std::string>()>;

// Service names without the ".service" suffix. Default: ssh, cron, fail2ban.
const std::vector<std::string>& ManagedServices();
void SetManagedServices(std::vector<std::string> names);

// Further names computed at each use (PHP-FPM units of the installed
// versions). Default: none.
void SetExtraServices(ExtraServicesFn fn);

// The managed services followed by the extra ones, built anew on each call.
std::vector<std::string> EffectiveServices();

}  // namespace agent
