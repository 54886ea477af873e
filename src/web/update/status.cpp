// GET /api/updates and GET /api/updates/log: the panel's update state and
// the installer's log.
#include "agent/apt_result.h"
#include "agent/call.h"
#include "base/identity.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/update/spool.h"

namespace web {

void Server::updatesInfo(Request&, Response& w) {
  namespace json = base::json;
  auto reply = json::Object()
                   .set("version", std::string(base::BuildVersion))
                   .set("level", std::string(base::BuildLevel))
                   .set("name", std::string(base::ProductName))
                   .set("online", updateInfo(st_));
  const std::string apt = storedSetting(st_, "apt_result");
  if (!apt.empty()) {
    agent::AptResult parsed;
    (void)json::Unmarshal(apt, parsed);  // what cannot be read stays at its zero value
    reply.set("apt", parsed);
  }
  writeJSON(w, 200, reply);
}

void Server::updateLog(Request&, Response& w) {
  base::json::Raw log;
  if (agent::CallRaw("panel.updatelog", nullptr, &log) || log.empty()) log = base::json::Raw("null");
  writeJSON(w, 200, log);
}

void Server::onlineCheck(Request& r, Response& w) {
  (void)CheckUpdates();  // a failure stands in the stored answer's error
  updatesInfo(r, w);
}

}  // namespace web
