// Listing, creating, showing and deleting websites. The agent is asked
// first; the store changes only when it succeeded.
#include <algorithm>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/redirects.h"
#include "hosting/hostagent/sites/site_settings.h"
#include "hosting/hostweb/cron/crons.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/sites/site_locks.h"
#include "hosting/hostweb/sites/site_spec.h"
#include "hosting/hostweb/unrecorded.h"
#include "web/helpers.h"
#include "web/snapshot_memo.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct ApplyReply {
  std::string User;
  static constexpr auto jsonFields() { return std::tuple{json::field("user", &ApplyReply::User)}; }
};

struct Paths {
  std::string Root, Public, Logs;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("root", &Paths::Root), json::field("public", &Paths::Public),
                      json::field("logs", &Paths::Logs)};
  }
};

// The stored site, if any, that already runs as this Linux user.
std::string siteOfUser(const store::Data& d, const std::string& user) {
  for (const auto& site : d.Domains) {
    if (site.SysUser == user || hostagent::SysUser(site.Name) == user) return site.Name;
  }
  return "";
}

}  // namespace

std::optional<store::Domain> h::find(const std::string& name) const {
  std::optional<store::Domain> found;
  s->st().View([&](const store::Data& d) {
    int i = d.FindDomain(name);
    if (i >= 0) found = d.Domains[static_cast<size_t>(i)];
  });
  return found;
}

void h::list(web::Request&, web::Response& w, web::SnapshotMemo& memo) {
  // Read from the store's snapshot, which no save blocks, and encoded only
  // when the store has changed since the last request.
  auto text = memo.get(s->st(),
                       [](const store::Data& d) { return json::Marshal(json::Object().set("domains", d.Domains)); });
  web::writeJSONText(w, 200, *text);
}

void h::create(web::Request& r, web::Response& w) {
  hostagent::DomainSpec body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string name = base::ToLower(base::TrimSpace(body.Domain));
  if (!hostagent::ValidDomain(name)) {
    web::Fail(w, 400, "Bitte einen gültigen Domainnamen eingeben");
    return;
  }
  // Asked before the site's lock too: a stored site whose certificate job
  // holds the lock is still simply a duplicate.
  if (find(name)) {
    web::Fail(w, 400, "Domain ist bereits angelegt");
    return;
  }
  // One creation per name (and per Linux user) at a time: the loser of a
  // race sees the winner's record before it asks the agent.
  auto hold = holdSite(name);
  if (!hold) {
    web::Fail(w, 409, certificateJobRunning(name));
    return;
  }
  if (find(name)) {
    web::Fail(w, 400, "Domain ist bereits angelegt");
    return;
  }
  const std::string user = hostagent::SysUser(name);
  std::string owner, parent;
  s->st().View([&](const store::Data& d) {
    owner = siteOfUser(d, user);
    parent = wildcardParent(d, name);
  });
  if (!owner.empty()) {
    // Sharing one Linux user would let the deletion of one site remove the other's.
    web::Fail(w, 409, "Der Systembenutzer " + user + " gehört bereits zu " + owner);
    return;
  }
  if (!parent.empty() && body.WWW) {
    web::Fail(w, 400, wwwNotCovered(name, parent));
    return;
  }
  hostagent::DomainSpec spec;
  spec.Domain = name;
  spec.PHP = body.PHP;
  spec.WWW = body.WWW;
  if (!parent.empty()) {
    spec.SSL = true;
    spec.CertName = parent;
  }
  ApplyReply applied;
  if (base::Error e = agent::Call("domain.apply", spec, applied)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  bool taken = false;
  base::Error e = s->st().Update([&](store::Data& d) -> base::Error {
    if (d.FindDomain(name) >= 0) {
      taken = true;
      return base::Error("Domain ist bereits angelegt");
    }
    store::Domain rec;
    rec.Name = name;
    rec.PHP = spec.PHP;
    rec.WWW = spec.WWW;
    rec.SysUser = applied.User;
    rec.Created = base::Time::Now();
    if (!parent.empty()) {
      rec.SSL = true;
      rec.CertName = parent;
      rec.SSLDate = base::Time::Now();
    }
    d.Domains.push_back(std::move(rec));
    d.SortDomains();
    d.Log(who, "Domain " + name + " angelegt");
    return {};
  });
  if (e && taken) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Taking the new site back down would archive what was just made; a
  // second creation of the name finds it in place and records it.
  if (e) {
    failUnrecorded(*s, r, w, "Domain " + name + " angelegt", e);
    return;
  }
  web::WriteJSON(w, 201, json::Object().set("ok", true));
}

void h::remove(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  if (!find(name)) {
    web::Fail(w, 404, "Domain nicht gefunden");
    return;
  }
  // A certificate job re-applies the site when it ends, which would bring
  // back what the deletion removed.
  auto hold = holdSite(name);
  if (!hold) {
    web::Fail(w, 409, certificateJobRunning(name));
    return;
  }
  auto site = find(name);
  if (!site) {
    web::Fail(w, 404, "Domain nicht gefunden");
    return;
  }
  // The agent removes the site's certificate with it; sites that use it
  // through cert_name would break every later nginx test.
  std::vector<std::string> users;
  s->st().View([&](const store::Data& d) {
    for (const auto& other : d.Domains)
      if (other.CertName == name && other.Name != name) users.push_back(other.Name);
  });
  if (!users.empty()) {
    web::Fail(w, 409, "Das Zertifikat von " + name + " wird noch von " + base::Join(users, ", ") +
                          " genutzt – diese zuerst umstellen oder löschen");
    return;
  }
  CronHold crons(name);  // no cron change of the site slips in before its records go
  (void)applyCrons({}, *site);
  for (const auto& acct : site->Accounts) {
    if (base::Error e = agent::Call("ftp.account.delete", json::Object().set("name", acct.Name))) {
      web::Fail(w, 400, "Zugang " + acct.Name + ": " + e.text());
      return;
    }
  }
  if (site->FTP) (void)agent::Call("ftp.domain", json::Object().set("domain", name).set("on", false));
  std::map<std::string, std::string> reply;
  if (base::Error e = agent::Call("domain.delete", json::Object().set("domain", name).set("php", site->PHP), reply)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string archive = reply["archive"];
  const std::string text = "Domain " + name + " gelöscht (Dateien archiviert unter " + archive + ")";
  if (base::Error e = s->st().Update([&](store::Data& d) {
    d.Domains.erase(std::remove_if(d.Domains.begin(), d.Domains.end(),
                                   [&](const store::Domain& x) { return x.Name == name; }),
                    d.Domains.end());
    d.Crons.erase(std::remove_if(d.Crons.begin(), d.Crons.end(), [&](const store::Cron& c) { return c.Domain == name; }),
                  d.Crons.end());
    d.Log(who, text);
    return base::Error();
  })) {
    failUnrecorded(*s, r, w, text, e);
    return;
  }
  web::WriteJSON(w, 200, reply);
}

void h::detail(web::Request& r, web::Response& w) {
  auto site = find(r.param("name"));
  if (!site) {
    web::Fail(w, 404, "Domain nicht gefunden");
    return;
  }
  std::vector<std::string> versions;
  if (agent::CallResult("php.versions", versions)) versions.clear();
  std::optional<std::vector<store::Database>> dbs;
  s->st().View([&](const store::Data& d) {
    for (const auto& db : d.DBs) {
      if (db.Domain != site->Name) continue;
      if (!dbs) dbs.emplace();
      dbs->push_back(db);
    }
  });
  json::Raw sftp;
  if (agent::CallRaw("sftp.info", nullptr, &sftp) || sftp.empty()) sftp = json::Raw("null");
  Paths paths;
  paths.Root = "/var/www/" + site->Name;
  paths.Public = paths.Root + "/" + (site->DocRoot.empty() ? std::string("public") : site->DocRoot);
  paths.Logs = paths.Root + "/logs";
  web::WriteJSON(w, 200, json::Object()
                             .set("domain", *site)
                             .set("php_versions", versions)
                             .set("php_fields", hostagent::phpFields())
                             .set("databases", dbs)
                             .set("paths", paths)
                             .setRaw("sftp", sftp)
                             .set("redirect_codes", hostagent::redirectCodes())
                             .set("exec_funcs", hostagent::execFuncs()));
}

}  // namespace hostweb
