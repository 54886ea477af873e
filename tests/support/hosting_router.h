// The hosting routes as the router serves them, in this process, with a
// logged-in session and the scripted agent (scripted_agent.h) behind them:
// for tests that send requests without HTTP and script what the agent
// answers.
#pragma once

#include <string>

#include "support/scripted_agent.h"

namespace testenv {

// The scripted agent with every action the hosting routes under test call.
ScriptedAgent& HostingAgent();

// Serves one request through the hosting routes as the logged-in "admin".
// The session is stored on first use; a test that replaces the sessions
// calls HostingSession again.
HandlerReply ServeHosting(const std::string& method, const std::string& target, const std::string& body);
void HostingSession();

}  // namespace testenv
