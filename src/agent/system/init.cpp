/*
 * Registers the agent's system actions by calling the register function of each area, from
 * services to the firewall. A new area needs its header and its call here, unless another register
 * function already covers it.
 */
#include "agent/system/apt.h"
#include "agent/system/components.h"
#include "agent/system/firewall.h"
#include "agent/system/host_info.h"
#include "agent/system/net.h"
#include "agent/system/power.h"
#include "agent/system/processes.h"
#include "agent/system/resolvers.h"
#include "agent/system/services.h"
#include "agent/system/system.h"
#include "agent/system/time.h"

namespace agent {

void registerSystemActions() {
  registerServiceActions();
  registerHostInfoAction();
  registerTimeActions();
  registerResolverAction();
  registerPowerAction();
  registerProcessAction();
  registerComponentsAction();
  registerAptActions();
  registerNetActions();
  registerFirewallActions();
}

}  // namespace agent
