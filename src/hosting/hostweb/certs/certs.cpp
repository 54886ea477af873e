// A site's own Let's Encrypt certificate: the first issue behind the DNS
// check, renewals, the widening to www and the list of all sites'
// certificates. The agent runs certbot in a job; the outcome reaches the
// store when the watcher sees the job end.
#include <map>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostagent/certs/cert_expiry.h"
#include "hosting/hostagent/certs/ssl_issue.h"
#include "hosting/hostweb/certs/cert_jobs.h"
#include "hosting/hostweb/dns/dns_check.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/sites/site_spec.h"
#include "hosting/hostweb/unrecorded.h"
#include "paths/paths.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct IssueBody {
  std::string Email;
  // Skips the DNS check in ssl and nothing else: the request to the agent goes out with its own
  // force flag false.
  bool Force = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("email", &IssueBody::Email), json::field("force", &IssueBody::Force)};
  }
};

// One row of sslList. The fields up to CertName come from the store, the last three from the
// agent's ssl.expiry reply; those stay unset when the agent gave no entry for the certificate.
struct SSLItem {
  std::string Name;
  bool SSL = false;
  bool WWW = false;
  base::Time Since;
  bool HTTPSRedirect = false;
  bool HSTS = false;
  bool Wildcard = false;
  std::string CertName;
  std::optional<base::Time> Expires;
  std::optional<int64_t> Days;
  std::optional<std::string> Error;

  static constexpr auto jsonFields() {
    using I = SSLItem;
    return std::tuple{json::field("name", &I::Name),
                      json::field("ssl", &I::SSL),
                      json::field("www", &I::WWW),
                      json::field("since", &I::Since),
                      json::field("https_redirect", &I::HTTPSRedirect),
                      json::field("hsts", &I::HSTS),
                      json::field("wildcard", &I::Wildcard),
                      json::field("cert_name", &I::CertName),
                      json::omitEmpty("expires", &I::Expires),
                      json::omitEmpty("days", &I::Days),
                      json::omitEmpty("error", &I::Error)};
  }
};

hostagent::CertRequest certRequest(const store::Domain& site, const std::string& email, bool force) {
  hostagent::CertRequest req;
  // The request extends DomainSpec, so this assignment fills the inherited part from the site and
  // leaves the certificate fields to the lines below.
  static_cast<hostagent::DomainSpec&>(req) = specOf(site);
  req.Email = email;
  req.Force = force;
  return req;
}

// Empty when no address was stored yet; issueCert turns that into an error before it asks the
// agent.
std::string storedEmail(web::Server& s) {
  std::string email;
  s.st().View([&](const store::Data& d) {
    auto it = d.Settings.find("acme_email");
    if (it != d.Settings.end()) email = it->second;
  });
  return email;
}

// The value is the id of a job that has just started, not a finished certificate. Callers must
// watch the job to learn the outcome.
base::Result<std::string> startIssue(const hostagent::CertRequest& req) {
  JobReply reply;
  if (base::Error e = agent::Call("ssl.issue", req, reply)) return e;
  return reply.Job;
}

// What stands against a first certificate in DNS; "" when nothing does.
std::string dnsRefusal(const store::Domain& site) {
  const DNSCheck check = CheckDNS(site.Name);
  if (!check.Domain.OK) {
    return site.Name + ": " + check.Domain.Error + " – Let's Encrypt würde den Antrag ablehnen. DNS (A/AAAA) auf " +
           base::Join(check.ServerIPs, ", ") + " setzen und erneut versuchen.";
  }
  // The www name counts only when the site uses it, as the certificate is then requested for it
  // too. The site's own name is tested first, so its message wins when both are wrong.
  if (site.WWW && !check.WWW.OK) {
    return "www." + site.Name + ": " + check.WWW.Error +
           " – entweder den www-Eintrag im DNS setzen oder auf der Domain-Seite „auch www“ abschalten.";
  }
  return "";
}

}  // namespace

// Starts the first certificate and answers 202 with the job's id, before the outcome is known.
// Whatever can be refused is refused before the agent is called, since from then on the job runs
// and has to be watched.
void h::ssl(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  auto change = beginChange(name, w);
  // The handler just returns here, so the answer for a change that cannot begin is left to
  // beginChange, which was given w.
  if (!change) return;
  SiteHold* hold = &change->hold;
  store::Domain* site = &change->site;
  IssueBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // certbot keeps a certificate under the site's name: a webroot issue
  // would replace the wildcard certificate that the site and its
  // subdomains run on.
  if (site->Wildcard) {
    web::Fail(w, 400, "Für " + name + " besteht ein Wildcard-Zertifikat – bitte über „Jetzt erneuern“ verlängern");
    return;
  }
  // The check is left out in a dry run and when the user insists with force.
  if (!body.Force && !paths::DryRun()) {
    if (std::string refusal = dnsRefusal(*site); !refusal.empty()) {
      web::Fail(w, 409, refusal);
      return;
    }
  }
  auto job = startIssue(certRequest(*site, body.Email, false));
  if (job.err) {
    web::Fail(w, 400, job.err.text());
    return;
  }
  // The address is stored once the job has started, whatever its outcome, because issueCert reads
  // it for later renewals. An error is kept for after watchHolding: returning here would leave a
  // running job without a watcher and its end unrecorded.
  base::Error stored = s->st().Update([&](store::Data& d) {
    d.Settings["acme_email"] = body.Email;
    return base::Error();
  });
  web::Server* server = s;
  const std::string who = web::CurrentUser(r);
  // The callback can run long after the handler has returned, so it takes copies of the strings
  // and the server pointer; a reference to r, site or change would dangle.
  watchHolding(*s, job.value, *hold, [server, name, who](const agent::Job& j) {
    const std::string text = j.Status == "done" ? "SSL-Zertifikat für " + name + " ausgestellt"
                                                 : "SSL für " + name + " fehlgeschlagen: " + j.Error;
    if (base::Error e = server->st().Update([&](store::Data& d) {
          if (j.Status == "done") {
            // The position is looked up by name inside the update, as indexes may have shifted
            // since the request. If the site has no record, just the log entry is written.
            if (int i = d.FindDomain(name); i >= 0) {
              d.Domains[static_cast<size_t>(i)].SSL = true;
              d.Domains[static_cast<size_t>(i)].SSLDate = base::Time::Now();
            }
          }
          d.Log(who, text);
          return base::Error();
        })) {
      logUnrecorded(*server, who, text, e);
    }
  });
  // The job runs and its end is recorded; the address for later renewals is lost.
  if (stored) return failUnrecorded(*s, r, w, "SSL-Zertifikat für " + name + " beantragt", stored);
  web::WriteJSON(w, 202, JobReply{job.value});
}

// Sorts out whose certificate the site runs on before starting anything: none yet, a parent's, its
// own wildcard or its own plain one.
void h::renewSSL(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  auto change = beginChange(name, w);
  if (!change) return;
  SiteHold* hold = &change->hold;
  store::Domain* site = &change->site;
  if (!site->SSL) {
    web::Fail(w, 400, "Diese Domain hat noch kein Zertifikat – bitte zuerst SSL aktivieren");
    return;
  }
  // A set CertName points to another site's certificate, so a renewal started here would not renew
  // what this subdomain serves.
  if (!site->CertName.empty()) {
    web::Fail(w, 400, "Diese Subdomain nutzt das Wildcard-Zertifikat von " + site->CertName + " – bitte dort erneuern");
    return;
  }
  // The empty provider and email make issueWildcard fall back to the remembered ones. Both calls
  // move the lock to the watcher when they succeed; after an error it is still in change and ends
  // with this handler.
  auto job = site->Wildcard ? issueWildcard(r, "", "", true, *site, *hold) : issueCert(r, true, *site, *hold);
  if (job.err) {
    web::Fail(w, 400, job.err.text());
    return;
  }
  web::WriteJSON(w, 202, JobReply{job.value});
}

// Serves two purposes told apart by force: true renews the certificate as it is, false widens it
// to the names the given site now has. The DNS check of ssl is not made here. The hold is moved
// away only after the agent has accepted the job.
base::Result<std::string> h::issueCert(const web::Request& r, bool force, const store::Domain& site, SiteHold& hold) {
  const std::string email = storedEmail(*s);
  if (email.empty()) {
    return base::Error("keine E-Mail-Adresse für Let's Encrypt hinterlegt – SSL bitte einmal neu ausstellen");
  }
  auto job = startIssue(certRequest(site, email, force));
  if (job.err) return job.err;
  web::Server* server = s;
  const std::string who = web::CurrentUser(r);
  const std::string name = site.Name;
  const std::string word = force ? "erneuert" : "erweitert";
  // A widening job applies the site with www (and its www redirect) only
  // once the certificate covers www; the store follows it then.
  const bool www = site.WWW;
  // Copied from the site passed in, which can differ from the store's record while a widening is
  // under way.
  const std::string canonical = site.Canonical;
  watchHolding(*s, job.value, hold, [server, name, who, word, force, www, canonical](const agent::Job& j) {
    const std::string text = j.Status == "done" ? "SSL-Zertifikat für " + name + " " + word
                                                 : "SSL-Zertifikat für " + name + " nicht " + word + ": " + j.Error;
    // The log entry and the site's fields go into one update, and the entry is written first so
    // that a failed job leaves a trace as well.
    base::Error e = server->st().Update([&](store::Data& d) {
      d.Log(who, text);
      if (j.Status != "done") return base::Error();
      if (int i = d.FindDomain(name); i >= 0) {
        store::Domain& rec = d.Domains[static_cast<size_t>(i)];
        // A renewal touches just the date. A widening writes the www settings and leaves the date
        // as it was.
        if (force) {
          rec.SSLDate = base::Time::Now();
        } else {
          rec.WWW = www;
          rec.Canonical = canonical;
        }
      }
      return base::Error();
    });
    if (e) logUnrecorded(*server, who, text, e);
  });
  return job.value;
}

void h::sslList(web::Request&, web::Response& w) {
  std::vector<store::Domain> sites;
  std::vector<std::string> own;
  // Copies are taken so that the agent can be asked after the View has ended, not while the store
  // is being read.
  s->st().View([&](const store::Data& d) {
    sites = d.Domains;
    for (const auto& site : d.Domains)
      if (site.SSL && site.CertName.empty()) own.push_back(site.Name);
  });
  std::map<std::string, hostagent::CertInfo> certs;
  if (!own.empty()) {
    std::vector<hostagent::CertInfo> got;
    // An error from the agent does not fail the list: the map stays empty and the rows go out
    // without expiry data.
    if (!agent::Call("ssl.expiry", json::Object().set("domains", own), got)) {
      // The pair builds its key first, so info.Domain is copied before info is moved from. If a
      // domain came twice, the first entry would stay.
      for (auto& info : got) certs.emplace(info.Domain, std::move(info));
    }
  }
  std::vector<SSLItem> items;
  items.reserve(sites.size());
  for (const auto& site : sites) {
    SSLItem item;
    item.Name = site.Name;
    item.SSL = site.SSL;
    item.WWW = site.WWW;
    item.Since = site.SSLDate;
    // The store keeps the two switches as negatives, so a site with a certificate shows both as on
    // until they are turned off; without a certificate both show as off.
    item.HTTPSRedirect = site.SSL && !site.NoHTTPSRedirect;
    item.HSTS = site.SSL && !site.NoHSTS;
    item.Wildcard = site.Wildcard;
    item.CertName = site.CertName;
    // A subdomain on its parent's wildcard shows the parent's expiry; the parent was asked about
    // under its own name.
    auto it = certs.find(site.CertName.empty() ? site.Name : site.CertName);
    if (it != certs.end()) {
      item.Expires = it->second.Expires;
      item.Days = it->second.Days;
      item.Error = it->second.Error;
    }
    items.push_back(std::move(item));
  }
  web::WriteJSON(w, 200, json::Object().set("domains", items));
}

}  // namespace hostweb
