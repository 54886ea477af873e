// The agent's action registry: action name -> handler. Filled once during
// start-up (in the order main lays down), only read afterwards.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace agent {

namespace json = base::json;

// Takes the raw JSON parameters (empty when the request had none) and
// returns the result as JSON text (empty for "nothing", sent as null).
using Handler = std::function<base::Result<json::Raw>(const json::Raw& params)>;

// A second registration under the same name replaces the first.
void Register(const std::string& action, Handler h);
const Handler* Lookup(const std::string& action);

// Decodes an action's parameters into its request record. Empty parameters
// leave the target untouched; any decoding error is "ungültige Parameter".
template <class T>
base::Error Decode(const json::Raw& params, T& out) {
  if (params.empty()) return {};
  if (json::Unmarshal(params.text, out)) return base::Error("ungültige Parameter");
  return {};
}

// A handler's result value as JSON.
template <class T>
base::Result<json::Raw> Reply(const T& v) {
  return json::ToRaw(v);
}
inline base::Result<json::Raw> NoResult() { return json::Raw(); }

// Runs a handler, turning an escaped exception into "interner Fehler: …".
base::Result<json::Raw> safeCall(const Handler& h, const json::Raw& params);

// Registers the agent package's own actions: ping, job.*, panel.update,
// panel.updatelog and the system actions (services, host, time, resolvers,
// power, processes, components, apt).
void Init();

}  // namespace agent
