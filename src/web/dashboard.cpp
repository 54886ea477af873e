// The start page's data in one reply.
#include "agent/apt_result.h"
#include "agent/call.h"
#include "base/identity.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/sysinfo.h"
#include "web/update_info.h"

namespace web {

void Server::dashboard(Request&, Response& w) {
  namespace json = base::json;
  DashboardReply reply;
  reply["sys"] = json::ToRaw(readSysInfo());
  reply["panel_update"] = json::ToRaw(updateInfo(st_));
  json::Raw services;
  if (base::Error e = agent::CallRaw("services.list", nullptr, &services)) {
    // An unreachable agent does not fail the page: its error text travels in the reply and
    // services becomes null.
    reply["agent_error"] = json::ToRaw(e.text());
    services = json::Raw("null");
  }
  // An empty Raw is no JSON value and would break the reply.
  reply["services"] = services.empty() ? json::Raw("null") : services;
  std::string apt;
  // Only the text is copied under View; parsing happens afterwards.
  st_.View([&](const store::Data& d) {
    auto it = d.Settings.find("apt_result");
    if (it != d.Settings.end()) apt = it->second;
  });
  if (!apt.empty()) {
    agent::AptResult parsed;
    (void)json::Unmarshal(apt, parsed);  // what cannot be read stays at its zero value
    reply["apt"] = json::ToRaw(parsed);
  }
  // The edition's optional hook may add to or replace what is set so far, but not version and
  // level, which are written after it.
  if (product_.Dashboard) product_.Dashboard(*this, reply);
  reply["version"] = json::ToRaw(std::string(base::BuildVersion));
  reply["level"] = json::ToRaw(std::string(base::BuildLevel));
  writeJSON(w, 200, reply);
}

}  // namespace web
