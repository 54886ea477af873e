/*
 * Keeps one table of handlers by action name, which Init fills and Lookup reads, and runs a
 * handler so that its exceptions come back as errors.
 */
#include "agent/registry.h"

#include <map>

#include "agent/system/system.h"
#include "base/identity.h"

namespace agent {
namespace {

// Built on first use, so Register works however early it is called.
std::map<std::string, Handler>& registry() {
  static std::map<std::string, Handler> table;
  return table;
}

base::Result<json::Raw> ping(const json::Raw&) {
  return Reply(json::Object().set("version", std::string(base::BuildVersion)));
}

}  // namespace

void registerJobActions();
void registerUpdateActions();

void Register(const std::string& action, Handler h) { registry()[action] = std::move(h); }

// The pointer leads into the map and survives later insertions, but registering the same name
// again changes the handler behind it.
const Handler* Lookup(const std::string& action) {
  auto it = registry().find(action);
  return it == registry().end() ? nullptr : &it->second;
}

base::Result<json::Raw> safeCall(const Handler& h, const json::Raw& params) {
  try {
    return h(params);
  } catch (const std::exception& e) {
    return base::Error(std::string("interner Fehler: ") + e.what());
  } catch (...) {
    return base::Error("interner Fehler: unbekannte Ausnahme");
  }
}

void Init() {
  Register("ping", ping);
  registerJobActions();
  registerUpdateActions();
  registerSystemActions();
}

}  // namespace agent
