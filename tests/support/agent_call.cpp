/*
 * Looks the handler up by name and runs it through agent::safeCall; an unknown name gives an error
 * result.
 */
#include "support/agent_call.h"

#include "agent/registry.h"

namespace testenv {

base::Result<base::json::Raw> callAction(const std::string& action, const std::string& params) {
  const agent::Handler* h = agent::Lookup(action);
  if (!h) return base::Error("nicht registriert: " + action);
  return agent::safeCall(*h, base::json::Raw(params));
}

}  // namespace testenv
