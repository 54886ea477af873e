// The wildcard certificate of a site (the site and *.<site>) through the DNS
// challenge of its provider. The renewal route starts it; the wildcard
// routes of the DNS-certificate area start it with a chosen provider.
#include <map>

#include "agent/call.h"
#include "hosting/hostagent/certs/ssl_wildcard.h"
#include "hosting/hostweb/certs/cert_jobs.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/sites/site_spec.h"
#include "hosting/hostweb/unrecorded.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

// Of dnsapi.get only the providers remembered per domain are needed here.
struct RememberedProviders {
  // Site name to the provider last remembered for it.
  std::map<std::string, std::string> Domains;
  static constexpr auto jsonFields() { return std::tuple{json::field("domains", &RememberedProviders::Domains)}; }
};

}  // namespace

// An empty provider or email means the remembered one is used, which is how a renewal calls this.
// The value is the id of the started job. Error returns come before the lock is moved, so the
// caller still owns hold after a failure.
base::Result<std::string> h::issueWildcard(const web::Request& r, std::string provider, std::string email, bool force,
                                           const store::Domain& site, SiteHold& hold) {
  if (email.empty()) {
    s->st().View([&](const store::Data& d) {
      auto it = d.Settings.find("acme_email");
      if (it != d.Settings.end()) email = it->second;
    });
  }
  if (email.empty()) return base::Error("E-Mail-Adresse für Let's Encrypt fehlt");
  if (provider.empty()) {
    RememberedProviders remembered;
    // A failed lookup is not an error of its own: the provider stays empty and the request goes
    // out that way.
    if (!agent::CallResult("dnsapi.get", remembered)) {
      auto it = remembered.Domains.find(site.Name);
      if (it != remembered.Domains.end()) provider = it->second;
    }
  }
  hostagent::WildcardRequest req;
  static_cast<hostagent::DomainSpec&>(req) = specOf(site);
  // The site may have been running on a parent's certificate. It now gets its own, so the parent's
  // name must not travel with the request; the stored name is cleared likewise once the job is
  // done.
  req.CertName.clear();
  req.Email = email;
  req.Provider = provider;
  req.Force = force;
  JobReply reply;
  if (base::Error e = agent::Call("ssl.wildcard", req, reply)) return e;

  web::Server* server = s;
  const std::string who = web::CurrentUser(r);
  const std::string name = site.Name;
  watchHolding(*s, reply.Job, hold, [server, name, who, email](const agent::Job& j) {
    const std::string text = j.Status == "done" ? "Wildcard-Zertifikat für *." + name + " ausgestellt"
                                                 : "Wildcard-Zertifikat für " + name + " fehlgeschlagen: " + j.Error;
    base::Error e = server->st().Update([&](store::Data& d) {
      // After a failed job the site's record stays untouched, as it still runs on whatever it had
      // before.
      if (j.Status != "done") {
        d.Log(who, text);
        return base::Error();
      }
      if (int i = d.FindDomain(name); i >= 0) {
        store::Domain& rec = d.Domains[static_cast<size_t>(i)];
        rec.SSL = true;
        rec.Wildcard = true;
        rec.CertName.clear();
        rec.SSLDate = base::Time::Now();
      }
      // The address becomes the stored one only after success, unlike in ssl, which stores it when
      // the job starts.
      d.Settings["acme_email"] = email;
      d.Log(who, text);
      return base::Error();
    });
    if (e) logUnrecorded(*server, who, text, e);
  });
  return reply.Job;
}

}  // namespace hostweb
