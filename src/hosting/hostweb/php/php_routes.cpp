/*
 * Answers the PHP version routes by combining the agent's replies with the sites in the store.
 * Listing is answered at once, while repo, install and remove start an agent job, reply 202 with
 * its data and leave a watcher that writes the activity entry when the job ends. Install and
 * remove share versionJob and differ only in the VersionJob given at registration.
 */
#include "hosting/hostweb/php/php_routes.h"

#include <map>
#include <string>
#include <vector>

#include "agent/call.h"
#include "hosting/hostweb/certs/cert_jobs.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct VersionBody {
  std::string Version;
  static constexpr auto jsonFields() { return std::tuple{json::field("version", &VersionBody::Version)}; }
};

// An install or a remove: the agent action, the words of the activity entry
// and whether the stored sites must leave the version first.
struct VersionJob {
  const char* action;
  // Begins the activity entry, followed by the version, as in "PHP installieren 8.3: erfolgreich".
  const char* title;
  bool refuseUsed;
};

struct PHPRoutes {
  web::Server* s;

  // Site names by PHP version, in store order; every site counts.
  std::map<std::string, std::vector<std::string>> usage() const {
    std::map<std::string, std::vector<std::string>> out;
    s->st().View([&](const store::Data& d) {
      // Sites without a version are collected under the empty key.
      for (const auto& site : d.Domains) out[site.PHP].push_back(site.Name);
    });
    return out;
  }

  void versions(web::Request&, web::Response& w) const {
    json::Raw reply;
    if (base::Error e = agent::CallRaw("php.list", nullptr, &reply)) return web::Fail(w, 502, e.text());
    json::Object out;
    // The reply is parsed into an object so that "usage" can be added beside the agent's own
    // members; a reply that cannot be read as one gives 502.
    if (base::Error e = json::Unmarshal(reply.text, out)) return web::Fail(w, 502, e.text());
    out.set("usage", usage());
    web::WriteJSON(w, 200, out);
  }

  void repo(web::Request& r, web::Response& w) const {
    JobReply job;
    if (base::Error e = agent::CallResult("php.repo", job)) return web::Fail(w, 400, e.text());
    // The user is read now because the watcher runs later and has no request to ask.
    const std::string user = web::CurrentUser(r);
    web::Server* server = s;
    s->WatchJob(job.Job, [server, user](const agent::Job& done) {
      // Only success is logged here, unlike in versionJob, which records failures with their
      // reason as well.
      if (done.Status == "done") server->LogAct(user, "PHP-Repository (Kopa) eingerichtet");
    });
    web::WriteJSON(w, 202, job);
  }

  void versionJob(web::Request& r, web::Response& w, const VersionJob& kind) const {
    VersionBody body;
    if (base::Error e = web::ReadJSON(r, body)) return web::Fail(w, 400, e.text());
    // Removal is refused before the agent is called while even one stored site names this version,
    // because that site would lose its PHP. Installing skips the count.
    if (kind.refuseUsed) {
      size_t used = 0;
      s->st().View([&](const store::Data& d) {
        for (const auto& site : d.Domains) used += site.PHP == body.Version ? 1 : 0;
      });
      if (used > 0) return web::Fail(w, 400, "PHP " + body.Version + " wird noch von Domains verwendet – zuerst umstellen");
    }
    JobReply job;
    // The body just read is sent on as the parameters, so the agent receives only "version".
    if (base::Error e = agent::Call(kind.action, body, job)) return web::Fail(w, 400, e.text());
    const std::string user = web::CurrentUser(r);
    const std::string prefix = std::string(kind.title) + " " + body.Version;
    web::Server* server = s;
    // Captures copies and the server pointer, not body or r, since the job can end long after this
    // handler has returned.
    s->WatchJob(job.Job, [server, user, prefix](const agent::Job& done) {
      server->LogAct(user, done.Status == "done" ? prefix + ": erfolgreich"
                                                 : prefix + " fehlgeschlagen: " + done.Error);
    });
    web::WriteJSON(w, 202, job);
  }
};

}  // namespace

void phpRoutes(web::Server& s, web::Router& r) {
  PHPRoutes x{&s};
  // Each handler holds its own copy of x, which is just a server pointer, so the local x may go
  // away but the server must outlive the routes.
  r.handle("GET /api/php/versions", s.Auth([x](web::Request& q, web::Response& w) { x.versions(q, w); }));
  r.handle("POST /api/php/repo", s.Auth([x](web::Request& q, web::Response& w) { x.repo(q, w); }));
  r.handle("POST /api/php/install", s.Auth([x](web::Request& q, web::Response& w) {
             x.versionJob(q, w, {"php.install", "PHP installieren", false});
           }));
  r.handle("POST /api/php/remove", s.Auth([x](web::Request& q, web::Response& w) {
             x.versionJob(q, w, {"php.remove", "PHP entfernen", true});
           }));
}

}  // namespace hostweb
