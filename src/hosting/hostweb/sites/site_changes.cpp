// Changing a stored site: its PHP version, its general and PHP settings, its
// HTTPS, www and redirect rules. The agent applies the changed description
// first (and keeps the old configuration when its tests fail); the store
// follows only after that.
#include <algorithm>

#include "agent/call.h"
#include "base/text.h"
#include "hosting/hostagent/sites/redirects.h"
#include "hosting/hostagent/sites/site_settings.h"
#include "hosting/hostweb/cron/crons.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/sites/site_spec.h"
#include "hosting/hostweb/unrecorded.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct PHPBody {
  std::string PHP;
  static constexpr auto jsonFields() { return std::tuple{json::field("php", &PHPBody::PHP)}; }
};

// The complete settings form, not a patch: apart from NoHarden, what stands here after decoding
// replaces the stored value, so a field left at its default clears the old setting.
struct SiteSettingsBody {
  std::string PHP;
  bool WWW = false;
  std::string DocRoot;
  std::map<std::string, std::string> PHPSettings;
  std::string PHPExtra;
  std::string NginxExtra;
  std::vector<std::string> AllowFuncs;
  bool NoHarden = false;  // accepted, not used: the allowed functions decide

  static constexpr auto jsonFields() {
    using B = SiteSettingsBody;
    return std::tuple{json::field("php", &B::PHP),
                      json::field("www", &B::WWW),
                      json::field("docroot", &B::DocRoot),
                      json::field("php_settings", &B::PHPSettings),
                      json::field("php_extra", &B::PHPExtra),
                      json::field("nginx_extra", &B::NginxExtra),
                      json::field("allow_funcs", &B::AllowFuncs),
                      json::field("no_harden", &B::NoHarden)};
  }
};

// HTTPSRedirect and HSTS are positive here but stored inverted, as NoHTTPSRedirect and NoHSTS.
struct RedirectsBody {
  bool HTTPSRedirect = false;
  bool HSTS = false;
  std::string Canonical;
  std::optional<store::Forward> Forward;
  std::vector<store::Redirect> Redirects;

  static constexpr auto jsonFields() {
    using B = RedirectsBody;
    return std::tuple{json::field("https_redirect", &B::HTTPSRedirect), json::field("hsts", &B::HSTS),
                      json::field("canonical", &B::Canonical), json::field("forward", &B::Forward),
                      json::field("redirects", &B::Redirects)};
  }
};

// "public" and slashes or blanks around a document root mean the default.
std::string normalDocRoot(const std::string& given) {
  // Blanks go first, then slashes: " /htdocs/ " becomes "htdocs", and "/public/" becomes "", so
  // the default has a single stored form.
  std::string root(base::Trim(base::TrimSpace(given), "/"));
  return root == "public" ? "" : root;
}

// What switching www on means for the site's certificate.
enum class WWWCertificate {
  Fine,        // no certificate, or a wildcard certificate of its own (*.<site> covers www)
  Widen,       // its own certificate must be widened to www first
  NotCovered,  // it runs on a parent's wildcard certificate, which stops one label below the parent
};

WWWCertificate wwwCertificate(const store::Domain& site) {
  if (!site.SSL || site.Wildcard) return WWWCertificate::Fine;
  return site.CertName.empty() ? WWWCertificate::Widen : WWWCertificate::NotCovered;
}

// Adds ssl_job or ssl_error to a reply.
void addWidening(json::Object& reply, const base::Result<std::string>& job) {
  // The change itself is already applied and stored at this point, so a job that could not start
  // is a member of the 200 reply and not a failed request.
  if (job.err) {
    reply.set("ssl_error", job.err.text());
  } else {
    reply.set("ssl_job", job.value);
  }
}

// After a change the store could not take: the site as the store still
// describes it goes back to the server.
void undoApply(web::Server& s, const web::Request& r, web::Response& w, const store::Domain& stored,
               const std::string& change, const base::Error& e) {
  // The stored argument must be the record from before the change. If applying it fails too, the
  // change is reported as made but unrecorded, otherwise as undone.
  if (agent::Call("domain.apply", specOf(stored))) return failUnrecorded(s, r, w, change, e);
  failUndone(w, e);
}

}  // namespace

void h::phpVersionList(web::Request&, web::Response& w) {
  std::vector<std::string> versions;
  if (base::Error e = agent::CallResult("php.versions", versions)) {
    web::Fail(w, 502, e.text());
    return;
  }
  web::WriteJSON(w, 200, versions);
}

void h::php(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  // change owns the site's lock through its hold and lives to the end of the handler, so the agent
  // call and the store update run as one step against other changes of the site. When it is empty
  // nothing more is written to w here.
  auto change = beginChange(name, w);
  if (!change) return;
  store::Domain* site = &change->site;
  PHPBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  hostagent::DomainSpec spec = specOf(*site);
  spec.PHP = body.PHP;
  if (base::Error e = agent::Call("domain.apply", spec)) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string text = "PHP für " + name + " auf " + body.PHP + " umgestellt";
  if (base::Error e = s->st().Update([&](store::Data& d) {
        // The record is looked up again inside the update and only this field is written, so the
        // others keep what the store holds now.
        if (int i = d.FindDomain(name); i >= 0) d.Domains[static_cast<size_t>(i)].PHP = body.PHP;
        d.Log(who, text);
        return base::Error();
      })) {
    return undoApply(*s, r, w, *site, text, e);
  }
  // Only now may the local copy change: undoApply above needs the old version in it, while
  // reapplyCrons gets the new one.
  site->PHP = body.PHP;
  reapplyCrons(*s, *site);
  web::WriteJSON(w, 200, json::Object().set("ok", true));
}

// Checks the form against the stored site, then works with two copies of the record: changed is
// what was asked for, now is what goes live and into the store at once. They differ only in WWW,
// and only while the certificate still has to be widened.
void h::settings(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  auto change = beginChange(name, w);
  if (!change) return;
  SiteHold* hold = &change->hold;
  store::Domain* site = &change->site;
  SiteSettingsBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Values are trimmed and blank ones left out. As this map replaces the stored one, emptying a
  // field in the form removes its override.
  std::map<std::string, std::string> phpSettings;
  for (const auto& [key, value] : body.PHPSettings) {
    if (auto trimmed = base::TrimSpace(value); !trimmed.empty()) phpSettings[key] = std::string(trimmed);
  }
  // True only for the step from off to on; a www that already runs needs no new look at the
  // certificate.
  const bool wwwOn = body.WWW && !site->WWW;
  // A canonical redirect relies on www, which h::redirects switches on together with it, so www
  // cannot go first.
  if (!body.WWW && !site->Canonical.empty()) {
    web::Fail(w, 400, "zuerst die www-Weiterleitung unter „Weiterleitungen“ abschalten");
    return;
  }
  const std::string docRoot = normalDocRoot(body.DocRoot);
  if (base::Error e = hostagent::ValidDocRoot(docRoot)) {
    web::Fail(w, 400, e.text());
    return;
  }
  std::vector<std::string> allowed;
  // Walking the known functions instead of the request drops unknown names and duplicates and
  // gives the list a fixed order.
  for (const auto& f : hostagent::execFuncs()) {
    if (std::find(body.AllowFuncs.begin(), body.AllowFuncs.end(), f.Name) != body.AllowFuncs.end()) {
      allowed.push_back(f.Name);
    }
  }
  // Allowing every known function is stored as NoHarden with an empty list; with one of them
  // missing, the list itself is stored and NoHarden stays false.
  const bool noHarden = allowed.size() == hostagent::execFuncs().size();
  if (noHarden) allowed.clear();
  const WWWCertificate cert = wwwOn ? wwwCertificate(*site) : WWWCertificate::Fine;
  if (cert == WWWCertificate::NotCovered) {
    web::Fail(w, 400, wwwNotCovered(name, site->CertName));
    return;
  }

  // Starts from the stored record, because the agent gets a whole description: SSL, certificate
  // name and redirects are not in this form and must go along unchanged.
  store::Domain changed = *site;
  changed.PHP = body.PHP;
  changed.PHPSettings = phpSettings;
  changed.PHPExtra = body.PHPExtra;
  changed.NginxExtra = body.NginxExtra;
  changed.NoHarden = noHarden;
  changed.AllowFuncs = allowed;
  changed.DocRoot = docRoot;
  changed.WWW = body.WWW;
  // A certificate that does not cover www yet: www goes live with the
  // widened certificate, through the widening job, never before it.
  const bool widen = cert == WWWCertificate::Widen;
  store::Domain now = changed;
  // Example: www is off and the site's own certificate lacks it. changed.WWW is true, now.WWW
  // stays false, and both server and store keep www off until the job has the certificate.
  if (widen) now.WWW = site->WWW;

  if (base::Error e = agent::Call("domain.apply", specOf(now))) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string text = "Einstellungen von " + name + " gespeichert";
  base::Error stored = s->st().Update([&](store::Data& d) {
    if (int i = d.FindDomain(name); i >= 0) {
      store::Domain& rec = d.Domains[static_cast<size_t>(i)];
      rec.PHP = now.PHP;
      rec.PHPSettings = now.PHPSettings;
      rec.PHPExtra = now.PHPExtra;
      rec.NginxExtra = now.NginxExtra;
      rec.NoHarden = now.NoHarden;
      rec.AllowFuncs = now.AllowFuncs;
      rec.DocRoot = now.DocRoot;
      rec.WWW = now.WWW;
    }
    d.Log(who, text);
    return base::Error();
  });
  if (stored) return undoApply(*s, r, w, *site, text, stored);
  reapplyCrons(*s, now);
  json::Object reply;
  reply.set("domain", now);
  // The job is given changed, so that it can bring www live, while the reply shows now. The hold
  // goes along because a certificate job keeps the site's lock until its end is recorded.
  if (widen) addWidening(reply, issueCert(r, false, changed, *hold));
  web::WriteJSON(w, 200, reply);
}

void h::redirects(web::Request& r, web::Response& w) {
  const std::string name = r.param("name");
  auto change = beginChange(name, w);
  if (!change) return;
  SiteHold* hold = &change->hold;
  store::Domain* site = &change->site;
  RedirectsBody body;
  if (base::Error e = web::ReadJSON(r, body)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // A forward without a URL means no forward at all.
  if (body.Forward && base::TrimSpace(body.Forward->URL).empty()) body.Forward.reset();
  std::vector<store::Redirect> kept;
  for (const auto& rd : body.Redirects) {
    // Only a row with both ends blank is skipped; a half-filled one goes on to ValidRedirects.
    if (base::TrimSpace(rd.From).empty() && base::TrimSpace(rd.To).empty()) continue;
    kept.push_back(rd);
  }
  // Setting a canonical host switches www on by itself. Clearing it later does not switch www off,
  // since changed.WWW then keeps the stored value.
  const bool wwwOn = !body.Canonical.empty() && !site->WWW;
  const WWWCertificate cert = wwwOn ? wwwCertificate(*site) : WWWCertificate::Fine;
  if (cert == WWWCertificate::NotCovered) {
    web::Fail(w, 400, wwwNotCovered(name, site->CertName));
    return;
  }

  store::Domain changed = *site;
  changed.NoHTTPSRedirect = !body.HTTPSRedirect;
  changed.NoHSTS = !body.HSTS;
  changed.Canonical = body.Canonical;
  changed.Forward = body.Forward;
  changed.Redirects = kept;
  if (wwwOn) changed.WWW = true;
  hostagent::DomainSpec spec = specOf(changed);
  if (base::Error e = hostagent::ValidRedirects(spec)) {
    web::Fail(w, 400, e.text());
    return;
  }
  // Taken back from the checked spec, so that agent and store both get the entries as
  // ValidRedirects left them.
  changed.Forward = spec.Forward;
  changed.Redirects = spec.Redirects;
  // As for the settings: www and its redirect go live with the widened certificate.
  const bool widen = cert == WWWCertificate::Widen;
  store::Domain now = changed;
  if (widen) {
    // Both are held back together: a redirect to www going live first would send visitors to a
    // name the certificate does not cover yet.
    now.WWW = site->WWW;
    now.Canonical = site->Canonical;
  }

  if (base::Error e = agent::Call("domain.apply", specOf(now))) {
    web::Fail(w, 400, e.text());
    return;
  }
  const std::string who = web::CurrentUser(r);
  const std::string text = "Weiterleitungen von " + name + " gespeichert";
  base::Error stored = s->st().Update([&](store::Data& d) {
    if (int i = d.FindDomain(name); i >= 0) {
      store::Domain& rec = d.Domains[static_cast<size_t>(i)];
      // Just the fields of this form are copied, plus WWW, which a canonical host may have
      // switched on.
      rec.NoHTTPSRedirect = now.NoHTTPSRedirect;
      rec.NoHSTS = now.NoHSTS;
      rec.Canonical = now.Canonical;
      rec.Forward = now.Forward;
      rec.Redirects = now.Redirects;
      rec.WWW = now.WWW;
    }
    d.Log(who, text);
    return base::Error();
  });
  if (stored) return undoApply(*s, r, w, *site, text, stored);
  json::Object reply;
  reply.set("domain", now);
  if (widen) addWidening(reply, issueCert(r, false, changed, *hold));
  web::WriteJSON(w, 200, reply);
}

}  // namespace hostweb
