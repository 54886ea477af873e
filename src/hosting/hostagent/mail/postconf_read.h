// Postfix's settings as they are now, read with postconf: what the panel
// changes it compares with first, so that it can keep what is stricter and
// say what it changed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hostagent {

// The "name = value" lines of postconf's output ("name =" for an empty
// value) as a map; other lines (its warnings) are skipped.
std::map<std::string, std::string> parsePostconf(std::string_view text);

// The settings' current values (defaults included), asked in one run that
// is not logged. In test mode nothing runs and the map is empty.
base::Result<std::map<std::string, std::string>> postconfNow(const std::vector<std::string>& names);

}  // namespace hostagent
