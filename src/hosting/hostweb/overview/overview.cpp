// One site's overview: the picture's state, today's figures, and one key
// figure per area, gathered from the store and the agent. Only a missing
// site is an error; a failed agent call leaves its member out or empty.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "agent/call.h"
#include "hosting/hostagent/certs/cert_expiry.h"
#include "hosting/hostagent/shots/shots.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "hosting/hostweb/overview/overview_routes.h"
#include "hosting/hostweb/overview/shot_tasks.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// Used twice: as the age from which a picture counts as stale, and as the pause after a failed
// attempt.
constexpr auto kShotMaxAge = std::chrono::hours(12);

struct ShotStatus {
  bool Available = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("available", &ShotStatus::Available)}; }
};

// Whether mail is on for the site, and its mailboxes whatever that says.
json::Object mailFacts(const MailState& mail, const std::string& name) {
  const bool on = std::find(mail.Domains.begin(), mail.Domains.end(), name) != mail.Domains.end();
  const std::string suffix = "@" + name;
  size_t boxes = 0;
  for (const auto& box : mail.Boxes) boxes += box.Address.ends_with(suffix);
  return json::Object().set("on", on).set("boxes", boxes);
}

// When the agent call fails, count stays 0 and "last" is left out, while "auto" still comes from
// the stored site.
json::Object backupFacts(const store::Domain& site) {
  json::Object out;
  std::map<std::string, std::vector<std::map<std::string, json::Raw>>> lists;
  size_t count = 0;
  // The call yields an error that is true on failure, so the negation means the lists were filled.
  if (!agent::Call("backup.list", json::Object().set("domains", std::vector<std::string>{site.Name}), lists)) {
    if (auto it = lists.find(site.Name); it != lists.end()) {
      count = it->second.size();
      if (!it->second.empty()) {
        // The first entry supplies the "last" time, so this relies on the order in which the agent
        // lists backups. The value is passed on as raw JSON without being parsed.
        if (auto created = it->second.front().find("created"); created != it->second.front().end()) {
          out.setRaw("last", created->second);
        }
      }
    }
  }
  return out.set("count", count).set("auto", !site.NoBackup);
}

}  // namespace

// Gathers the members one after another, so the slower parts are the agent calls. The picture is
// the exception: it is only started here, and a later request sees the result.
void h::overview(web::Request& r, web::Response& w) {
  auto found = find(r.param("name"));
  if (!found) return web::Fail(w, 404, "Domain nicht gefunden");
  const store::Domain site = *found;
  json::Object out;
  out.set("name", site.Name);

  ShotStatus status;
  if (agent::CallResult("shot.status", status)) status.Available = false;
  json::Object shot;
  shot.set("available", status.Available);
  struct stat st;
  // The file's modification time serves as the time of the picture; a failed stat counts as no
  // picture, and "at" is then left out.
  const bool have = ::stat(hostagent::shotFile(site.Name).c_str(), &st) == 0;
  if (have) shot.set("at", base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  const auto age = now - std::chrono::system_clock::from_time_t(have ? st.st_mtim.tv_sec : 0);
  // A picture that keeps failing is tried again no sooner than a stale one.
  if (status.Available && (!have || age > kShotMaxAge) && !shotsRunning().failedWithin(site.Name, kShotMaxAge, now)) {
    refreshShot(site);
  }
  // Read after refreshShot, which marks the site before its thread starts, so a task begun by this
  // very request can already show as busy.
  shot.set("busy", shotsRunning().running(site.Name));
  out.set("shot", shot);

  std::map<std::string, json::Raw> stats;
  if (!agent::Call("stats.domain", json::Object().set("domain", site.Name).set("days", 1), stats)) {
    for (const char* key : {"stats", "usage"}) {
      auto it = stats.find(key);
      // After a successful call both keys are present, as null where the agent gave nothing; after
      // a failed one both are absent.
      out.setRaw(key, it == stats.end() || it->second.empty() ? json::Raw("null") : it->second);
    }
  }

  int64_t databases = 0, crons = 0;
  s->st().View([&](const store::Data& d) {
    for (const auto& db : d.DBs) databases += db.Domain == site.Name;
    // Disabled cron jobs are left out of the figure.
    for (const auto& c : d.Crons) crons += c.Domain == site.Name && c.Enabled;
  });
  out.set("databases", databases).set("crons", crons);
  out.set("mail", mailFacts(mailState(), site.Name));
  out.set("backups", backupFacts(site));

  if (site.SSL) {
    std::vector<hostagent::CertInfo> certs;
    // A site may use a certificate kept under another name; an empty CertName means its own.
    const std::string certName = site.CertName.empty() ? site.Name : site.CertName;
    // One name was asked for, so only a single entry can be matched to this site; with any other
    // number "cert" is left out.
    if (!agent::Call("ssl.expiry", json::Object().set("domains", std::vector<std::string>{certName}), certs) &&
        certs.size() == 1) {
      out.set("cert", certs.front());
    }
  }
  out.set("wildcard", site.Wildcard).set("cert_name", site.CertName);
  web::WriteJSON(w, 200, out);
}

void overviewRoutes(web::Server& s, web::Router& r) {
  h x{&s};
  r.handle("GET /api/domains/{name}/overview", x.guarded(&h::overview));
  r.handle("GET /api/domains/{name}/shot.jpg", x.guarded(&h::shotImage));
  r.handle("POST /api/domains/{name}/shot", x.guarded(&h::shotTake));
  r.handle("POST /api/shot/setup", x.guarded(&h::shotSetup));
}

}  // namespace hostweb
