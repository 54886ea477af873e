// Runs a registered agent action in this process, as the agent's socket
// loop would, for the tests of the actions themselves.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace testenv {

// The handler's result; "nicht registriert: <action>" when there is none.
base::Result<base::json::Raw> callAction(const std::string& action, const std::string& params = "");

}  // namespace testenv
