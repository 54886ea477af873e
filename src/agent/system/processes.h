// Ending a process from the task manager. Some processes are never ended
// from here: the init process, the agent and its parent, the panel's own
// processes and kernel threads.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace agent {

// Nothing when the process may be ended, else the refusal. selfExe is the
// program both roles of the panel run from.
base::Error killable(int64_t pid, const std::string& selfExe);
base::Error killable(int64_t pid);

void registerProcessAction();

}  // namespace agent
