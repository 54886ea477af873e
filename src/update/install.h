// The installer behind `kovra update <file.zip>`: backs up, replaces the
// executable, runs the package's hook, restarts both services, waits for
// the health route and rolls back on failure. Only for root.
#pragma once

#include <string>

#include "base/error.h"

namespace update {

base::Error Install(const std::string& packagePath);

// host:port that the health check asks: PANEL_LISTEN (or ":" and the
// edition's port), 127.0.0.1 standing in for an address without host.
std::string HealthAddress(const std::string& listen);

}  // namespace update
