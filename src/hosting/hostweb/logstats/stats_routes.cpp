// The statistics routes pass the agent's figures through; nothing here
// changes a file or the store.
#include "hosting/hostweb/logstats/stats_routes.h"

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "agent/call.h"
#include "hosting/hostweb/h.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// A query value read as a decimal integer; 0 when absent or not a number.
int64_t queryNumber(const web::Request& r, std::string_view name) {
  // The text is copied into value first because v, and the pointers given to from_chars below,
  // look into it and must not outlive it.
  const std::string value = r.query(name);
  std::string_view v = value;
  // from_chars accepts a minus sign but no plus, so one leading plus is dropped: "+7" reads as 7
  // and "-7" as -7.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole value: "7d" stops at the d and gives 0, as does a number too
  // large for int64_t. A caller therefore cannot tell "days=0" from a missing or unreadable value.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

// Holds nothing but the server pointer, so statsRoutes can copy it into every route's handler; the
// server must outlive those handlers.
struct StatsRoutes {
  web::Server* s;

  void summary(web::Request&, web::Response& w) const {
    std::vector<std::string> names;
    s->st().View([&](const store::Data& d) {
      // The names are copied out, so nothing refers to the store's data once View has returned and
      // the agent is asked.
      for (const auto& site : d.Domains) names.push_back(site.Name);
    });
    const json::Raw params = json::ToRaw(json::Object().set("domains", names));
    json::Raw reply;
    if (base::Error e = agent::CallRaw("stats.summary", &params, &reply)) return web::Fail(w, 500, e.text());
    // A null result is turned into an empty array, so a server without figures still gives the
    // browser a list.
    web::WriteJSON(w, 200, json::Object().setRaw("domains", reply.isNull() ? json::Raw("[]") : reply));
  }

  void domain(web::Request& r, web::Response& w) const {
    auto site = h{s}.find(r.param("name"));
    if (!site) return web::Fail(w, 404, "Domain nicht gefunden");
    const json::Raw params = json::ToRaw(json::Object()
                                             .set("domain", site->Name)
                                             .set("days", queryNumber(r, "days"))
                                             .set("fresh", r.query("fresh") == "1"));
    json::Raw reply;
    if (base::Error e = agent::CallRaw("stats.domain", &params, &reply)) return web::Fail(w, 500, e.text());
    std::map<std::string, json::Raw> members;
    // Unmarshal returns an error, so a true result means the reply was no JSON object. A null
    // reply skips the parsing and leaves members empty; the answer then holds the site alone.
    if (!reply.isNull() && json::Unmarshal(reply.text, members)) {
      return web::Fail(w, 500, "ungültige Antwort des Agenten");
    }
    json::Object out;
    out.members() = std::move(members);
    // This has to follow the assignment to out.members(), which replaces everything out held
    // before.
    out.set("domain", *site);
    web::WriteJSON(w, 200, out);
  }

  void logTail(web::Request& r, web::Response& w) const {
    auto site = h{s}.find(r.param("name"));
    if (!site) return web::Fail(w, 404, "Domain nicht gefunden");
    const json::Raw params = json::ToRaw(json::Object()
                                             .set("domain", site->Name)
                                             .set("log", r.param("log"))
                                             .set("lines", queryNumber(r, "lines")));
    json::Raw reply;
    // An agent error is answered with 400 here, while summary and domain answer 500.
    if (base::Error e = agent::CallRaw("logs.tail", &params, &reply)) return web::Fail(w, 400, e.text());
    web::writeJSONText(w, 200, reply.text);
  }
};

}  // namespace

void statsRoutes(web::Server& s, web::Router& r) {
  StatsRoutes x{&s};
  // The handler captures x by value, not by reference, because x is gone when statsRoutes returns
  // and requests come later.
  auto guarded = [&](void (StatsRoutes::*method)(web::Request&, web::Response&) const) {
    return s.Auth([x, method](web::Request& req, web::Response& w) { (x.*method)(req, w); });
  };
  r.handle("GET /api/stats/domains", guarded(&StatsRoutes::summary));
  r.handle("GET /api/domains/{name}/stats", guarded(&StatsRoutes::domain));
  r.handle("GET /api/domains/{name}/logs/{log}", guarded(&StatsRoutes::logTail));
}

}  // namespace hostweb
