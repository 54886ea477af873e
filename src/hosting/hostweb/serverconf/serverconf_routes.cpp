/*
 * Serves five routes that read and change the server-wide database and PHP settings by passing
 * requests on to the agent. serverConfRoutes binds each pattern to a member of ServerConfRoutes
 * behind the server's Auth wrapper. The member decodes the body, adds the version from the path
 * where there is one, and ends in relay, which makes the agent call and writes the answer. phpSet
 * is the exception: it calls the agent itself, logs only after success and answers with its own ok
 * object.
 */
#include "hosting/hostweb/serverconf/serverconf_routes.h"

#include "agent/call.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct ExtBody {
  std::string Name;
  bool Install = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &ExtBody::Name), json::field("install", &ExtBody::Install)};
  }
};

struct ServerConfRoutes {
  web::Server* s;

  // Nothing from the caller goes to the agent here, so an error counts as 502, not as the 400 of
  // the routes that pass something on.
  void dbGet(web::Request&, web::Response& w) const { relay(w, "dbserver.get", nullptr, 502); }

  void dbSet(web::Request& r, web::Response& w) const {
    json::Raw body;
    if (base::Error e = web::ReadJSON(r, body)) return web::Fail(w, 400, e.text());
    // Recorded before the agent is asked: also a refused or failing change.
    s->LogAct(web::CurrentUser(r), "Datenbankserver-Einstellungen geändert");
    relay(w, "dbserver.set", &body, 400);
  }

  void phpGet(web::Request& r, web::Response& w) const {
    const json::Raw params = json::ToRaw(json::Object().set("version", r.param("v")));
    relay(w, "phpconf.get", &params, 400);
  }

  void phpSet(web::Request& r, web::Response& w) const {
    // The raw text is kept first, so that a JSON null can be refused before decoding into an
    // object.
    json::Raw raw;
    json::Object body;
    // Only an object: its members go on as they came, with the path's version.
    if (web::ReadJSON(r, raw) || raw.isNull() || json::Unmarshal(raw.text, body)) {
      return web::Fail(w, 400, "ungültige Anfrage");
    }
    const std::string v = r.param("v");
    body.set("version", v);
    if (base::Error e = agent::Call("phpconf.set", body)) return web::Fail(w, 400, e.text());
    s->LogAct(web::CurrentUser(r), "PHP " + v + ": Server-Einstellungen gespeichert");
    web::WriteJSON(w, 200, json::Object().set("ok", true));
  }

  void phpExt(web::Request& r, web::Response& w) const {
    ExtBody body;
    if (base::Error e = web::ReadJSON(r, body)) return web::Fail(w, 400, e.text());
    const std::string v = r.param("v");
    // As in dbSet, the entry records the request, not its success.
    s->LogAct(web::CurrentUser(r), "PHP " + v + ": Erweiterung " + body.Name + (body.Install ? " installiert" : " entfernt"));
    const json::Raw params =
        json::ToRaw(json::Object().set("version", v).set("name", body.Name).set("install", body.Install));
    relay(w, "phpext.set", &params, 400);
  }
};

}  // namespace

void relay(web::Response& w, const std::string& action, const json::Raw* params, int failStatus) {
  json::Raw reply;
  if (base::Error e = agent::CallRaw(action, params, &reply)) return web::Fail(w, failStatus, e.text());
  // Headers must be set before writeHeader sends them off; an empty reply goes out as null, so
  // that the body is still valid JSON.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(reply.empty() ? "null" : reply.text);
}

void serverConfRoutes(web::Server& s, web::Router& r) {
  ServerConfRoutes x{&s};
  // x is captured by value, so the handlers stay usable after this function returns; only the
  // Server behind its pointer must outlive them.
  auto route = [&](const char* pattern, void (ServerConfRoutes::*m)(web::Request&, web::Response&) const) {
    r.handle(pattern, s.Auth([x, m](web::Request& q, web::Response& w) { (x.*m)(q, w); }));
  };
  route("GET /api/dbserver", &ServerConfRoutes::dbGet);
  route("POST /api/dbserver", &ServerConfRoutes::dbSet);
  route("GET /api/php/{v}/settings", &ServerConfRoutes::phpGet);
  route("POST /api/php/{v}/settings", &ServerConfRoutes::phpSet);
  route("POST /api/php/{v}/ext", &ServerConfRoutes::phpExt);
}

}  // namespace hostweb
