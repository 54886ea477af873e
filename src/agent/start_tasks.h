// Work an edition does at every start of the agent, beside serving: it
// brings what earlier builds left on the server up to what this build
// writes. Added during start-up like the actions, run once the socket
// listens, one after the other in a task of their own, so that none of
// them (a slow mount, say) holds up a call.
#pragma once

#include <functional>
#include <string>

namespace agent {

// name goes into the log line of a task that fails unexpectedly.
void AtStart(const std::string& name, std::function<void()> task);

// Starts the task that runs them; called by Serve.
void runStartTasks();

}  // namespace agent
