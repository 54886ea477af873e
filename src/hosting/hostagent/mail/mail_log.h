// The recent journal of the mail services, newest 300 lines.
#pragma once

#include <string>

namespace hostagent {

// What journalctl printed, also when it failed.
std::string mailLog();

// Registers mail.log.
void registerMailLogAction();

}  // namespace hostagent
