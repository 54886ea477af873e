// System package updates: the check and the upgrade as jobs of their own,
// one apt job body at a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/apt_result.h"
#include "agent/runner.h"
#include "base/error.h"

namespace agent {

// The extra environment of every apt command.
const std::vector<std::string>& aptEnv();

// The upgradable packages and the reboot flag, with the count in the log.
base::Result<AptResult> listUpgradable(Writer& log);
// The packages of `apt list --upgradable` output, in its order.
std::vector<Package> parseUpgradable(const std::string& output);

// The two job bodies; the limit bounds each apt command (the runner's 30
// minutes in the jobs).
base::Result<AptResult> aptCheck(Writer& log);
base::Result<AptResult> aptUpgrade(Writer& log, std::chrono::milliseconds limit);

void registerAptActions();

}  // namespace agent
