// Addresses with prefix as the network pages and the firewall take them from
// the administrator.
#pragma once

#include <string>

#include "base/error.h"

namespace agent {

// The normalised "<address>/<prefix>" of an address the administrator gave,
// or the German reason it cannot be used.
base::Result<std::string> NormalizeCIDR(const std::string& text);

}  // namespace agent
