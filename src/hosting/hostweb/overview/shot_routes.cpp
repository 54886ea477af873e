// The site picture: served from the agent's pictures folder, taken anew in
// the background, and the installer of the browser that takes it.
#include <thread>

#include "agent/call.h"
#include "hosting/hostagent/shots/shots.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/overview/shot_tasks.h"
#include "web/helpers.h"
#include "web/static_files.h"

namespace hostweb {

namespace json = base::json;

void h::refreshShot(const store::Domain& site) const {
  // begin both checks and marks, so of two simultaneous requests only one starts a thread.
  if (!shotsRunning().begin(site.Name)) return;
  const json::Object params = json::Object().set("domain", site.Name).set("ssl", site.SSL);
  // The thread is detached and can outlive the request, so it owns copies of the name and
  // parameters and uses neither site nor this.
  std::thread([name = site.Name, params] {
    const base::Error e = agent::Call("shot.take", params);
    // Runs after a failed call too; otherwise the site would stay marked as running and begin
    // would refuse later attempts.
    shotsRunning().end(name, static_cast<bool>(e));
  }).detach();
}

void h::shotImage(web::Request& r, web::Response& w) {
  auto site = find(r.param("name"));
  if (!site) return web::PlainError(w, 404, "404 page not found");
  w.header().set("Cache-Control", "private, max-age=60");
  if (web::ServeFile(r, w, hostagent::shotFile(site->Name))) web::PlainError(w, 404, "404 page not found");
}

void h::shotTake(web::Request& r, web::Response& w) {
  auto site = find(r.param("name"));
  if (!site) return web::Fail(w, 404, "Domain nicht gefunden");
  // A picture asked for by hand ignores age and earlier failures. If one is already being taken,
  // nothing new starts and the reply is still 202.
  refreshShot(*site);
  web::WriteJSON(w, 202, json::Object().set("ok", true));
}

void h::shotSetup(web::Request&, web::Response& w) {
  json::Raw reply;
  if (base::Error e = agent::CallRaw("shot.setup", nullptr, &reply)) return web::Fail(w, 400, e.text());
  web::writeJSONText(w, 202, reply.text);
}

}  // namespace hostweb
