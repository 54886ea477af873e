// The system administration actions of the agent: services, host facts,
// time, resolvers, power, processes, components, package updates, network
// addresses and the firewall.
#pragma once

namespace agent {

// Prepares their fixed data and adds them to the registry.
void registerSystemActions();

}  // namespace agent
