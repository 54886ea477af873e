// When the repeating package check asks the agent again.
#pragma once

#include <string>

#include "base/times.h"

namespace web {

// True when the stored apt_result is missing, unreadable or older than 12 hours.
bool aptCheckDue(const std::string& stored, const base::Time& now);

}  // namespace web
