/*
 * Builds requests in memory, sends them through a router holding the hosting routes and returns
 * the recorded status and text. The cookie ServeHosting sends carries kToken, and HostingSession
 * stores an "admin" session, good for an hour, under that token's SHA-256, so the two match.
 */
#include "support/hosting_router.h"

#include "base/identity.h"
#include "base/sha256.h"
#include "hosting/hostweb/h.h"
#include "support/response_recorder.h"
#include "web/router.h"

namespace testenv {
namespace {

const std::string kToken = "0123456789abcdef";

web::Router& router() {
  // Built on the first call, shared by later ones and never deleted, so it outlives static objects
  // destroyed at exit.
  static web::Router* r = [] {
    auto* made = new web::Router;
    hostweb::routes(HostingAgent().server(), *made);
    return made;
  }();
  return *r;
}

}  // namespace

ScriptedAgent& HostingAgent() {
  return ScriptedAgent::get({"domain.apply", "domain.delete", "db.create", "db.delete", "cron.apply", "ftp.domain",
                             "ftp.account", "ftp.account.delete", "sftp.set"});
}

void HostingSession() {
  base::Error e = HostingAgent().st().Update([](store::Data& d) {
    d.Sessions[base::SHA256Hex(kToken)] = store::Session{"admin", base::Time::Now().Add(std::chrono::hours(1))};
    return base::Error();
  });
  if (e) throw std::runtime_error("session not stored: " + e.text());
}

HandlerReply ServeHosting(const std::string& method, const std::string& target, const std::string& body) {
  web::Request req = MakeRequest(method, target);
  req.headers.set("X-Requested-With", "panel");
  req.headers.set("Cookie", std::string(base::ProgramName) + "_session=" + kToken);
  PieceSource src(body, 1 << 16);
  req.setBodySource(&src);
  ResponseRecorder rec;
  web::Response w(&rec);
  router().serve(req, w);
  (void)w.finish();
  return {rec.status, rec.text};
}

}  // namespace testenv
