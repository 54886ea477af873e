// The DNS-provider keys (kept by the agent, shown masked), the request of a
// site's wildcard certificate, and a subdomain switched to its parent's
// wildcard certificate.
#include "hosting/hostweb/certs/wildcard_routes.h"

#include "agent/call.h"
#include "hosting/hostweb/certs/cert_jobs.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/sites/site_spec.h"
#include "hosting/hostweb/unrecorded.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// Body for setting a provider's key; an empty Key stands for removal, as the log text in dnsAPISet
// shows.
struct KeyBody {
  std::string Provider, Key;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("provider", &KeyBody::Provider), json::field("key", &KeyBody::Key)};
  }
};

// Provider is required by sslWildcard, while an empty Email falls back to the stored address in
// issueWildcard.
struct WildcardBody {
  std::string Provider, Email;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("provider", &WildcardBody::Provider), json::field("email", &WildcardBody::Email)};
  }
};

// The agent's reply as it came, without the charset and cache headers of
// the panel's own replies.
void passThrough(web::Response& w, const json::Raw& data) {
  // An empty reply is sent as null below, so the body is valid JSON in that case too.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(data.empty() ? "null" : data.text);
}

}  // namespace

void h::dnsAPIGet(web::Request&, web::Response& w) {
  json::Raw data;
  if (base::Error e = agent::CallRaw("dnsapi.get", nullptr, &data)) {
    web::Fail(w, 400, e.text());
    return;
  }
  passThrough(w, data);
}

void h::dnsAPISet(web::Request& r, web::Response& w) {
  KeyBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Built from the parsed body, not from the request's text, so the agent receives just the two
  // known fields.
  const json::Raw params = json::ToRaw(body);
  json::Raw data;
  if (base::Error e = agent::CallRaw("dnsapi.set", &params, &data)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // The log names the provider but not the key. It is written after the agent has agreed, so a
  // refused key leaves no entry.
  s->LogAct(web::CurrentUser(r), "DNS-API " + body.Provider + (body.Key.empty() ? " entfernt" : " eingerichtet"));
  passThrough(w, data);
}

// Requests a wildcard certificate with a provider chosen by the user; the answer carries the job's
// id, and the outcome is recorded by the callback set up in issueWildcard.
void h::sslWildcard(web::Request& r, web::Response& w) {
  auto change = beginChange(r.param("name"), w);
  if (!change) return;
  WildcardBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Without this test issueWildcard would quietly take the remembered provider, which is meant for
  // renewals.
  if (body.Provider.empty()) {
    web::Fail(w, 400, "bitte den DNS-Anbieter wählen");
    return;
  }
  // On success the lock has moved from change to the watcher and outlasts this handler.
  auto job = issueWildcard(r, body.Provider, body.Email, false, change->site, change->hold);
  if (job.err) {
    web::Fail(w, 400, job.err.text());
    return;
  }
  web::WriteJSON(w, 202, JobReply{job.value});
}

// Works without a job: the agent applies the new setting first, then the store records it, and the
// agent's side is taken back if the store refuses. The site's lock is held by change for the whole
// exchange.
void h::sslParent(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  auto change = beginChange(name, w);
  if (!change) return;
  std::string parent;
  s->st().View([&](const store::Data& d) { parent = wildcardParent(d, name); });
  if (parent.empty()) {
    web::Fail(w, 400, "keine Hauptdomain mit Wildcard-Zertifikat gefunden");
    return;
  }
  // *.<parent> stops one label below the parent: www.<site> would be served
  // with a certificate that does not name it.
  if (change->site.WWW) {
    web::Fail(w, 400, wwwNotCovered(name, parent));
    return;
  }
  // A copy is altered and change->site left as it was, because the way back further down builds
  // the old specification from it.
  hostagent::DomainSpec spec = specOf(change->site);
  spec.SSL = true;
  spec.CertName = parent;
  // Nothing is stored yet, so a refusal by the agent can simply be reported.
  if (base::Error e = agent::Call("domain.apply", spec)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string text = name + " nutzt das Wildcard-Zertifikat von " + parent;
  // The certificate fields and the log entry share one update, so the entry cannot exist without
  // the change.
  if (base::Error e = s->st().Update([&](store::Data& d) {
        if (int i = d.FindDomain(name); i >= 0) {
          store::Domain& rec = d.Domains[static_cast<size_t>(i)];
          rec.SSL = true;
          rec.CertName = parent;
          rec.SSLDate = base::Time::Now();
        }
        d.Log(who, text);
        return base::Error();
      })) {
    // The site goes back to the certificate the store still names.
    if (agent::Call("domain.apply", specOf(change->site))) {
      // The way back failed as well: the server uses the parent's certificate while the store does
      // not say so, and the change is reported as made but unrecorded.
      failUnrecorded(*s, r, w, text, e);
    } else {
      // Server and store agree on the old state again, so the request has just failed.
      failUndone(w, e);
    }
    return;
  }
  web::WriteJSON(w, 200, json::Object().set("cert", parent));
}

void wildcardRoutes(web::Server& s, web::Router& r) {
  h x{&s};
  r.handle("GET /api/dnsapi", x.guarded(&h::dnsAPIGet));
  r.handle("POST /api/dnsapi", x.guarded(&h::dnsAPISet));
  r.handle("POST /api/domains/{name}/ssl/wildcard", x.guarded(&h::sslWildcard));
  r.handle("POST /api/domains/{name}/ssl/parent", x.guarded(&h::sslParent));
}

}  // namespace hostweb
