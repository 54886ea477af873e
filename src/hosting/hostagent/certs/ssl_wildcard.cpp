/*
 * Issues one certificate for a domain and its wildcard through certbot's manual DNS challenge.
 * sslWildcard checks the request and starts a background job; there wildcardIssue stores the DNS
 * provider, runs certbot with this very program as its hook, and applies the site with HTTPS on.
 * The provider must be stored before certbot starts, because the hook is a process of its own that
 * looks it up in the stored settings.
 */
#include "hosting/hostagent/certs/ssl_wildcard.h"

#include <unistd.h>

#include <cerrno>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/certs/ssl_issue.h"
#include "hosting/hostagent/dns/dns_api.h"
#include "hosting/hostagent/sites/domains.h"

namespace hostagent {
namespace {

// readlink adds no terminating NUL, so the string is built from the returned length. The path is
// absolute, so the hook command does not depend on certbot's PATH or working directory.
base::Result<std::string> ownExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::ErrnoError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

// The provider becomes the domain's, for the hooks of this run and of every
// renewal; it stays when certbot fails later.
base::Error recordProvider(const std::string& domain, const std::string& provider) {
  // Held from load to save, so that two jobs recording different domains don't overwrite each
  // other's entry.
  std::lock_guard<std::mutex> one(dnsAPILock());
  auto api = loadDNSAPI();
  if (api.err) return api.err;
  if (!api.value.Providers.count(provider)) {
    return base::Error("bitte zuerst den DNS-Anbieter mit API-Schlüssel einrichten");
  }
  api.value.Domains[domain] = provider;
  return saveDNSAPI(api.value);
}

base::Result<base::json::Raw> sslWildcard(const base::json::Raw& params) {
  WildcardRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  DomainSpec spec = req;
  if (base::Error e = spec.validate()) return e;
  if (!ValidEmail(req.Email)) return base::Error("ungültige E-Mail-Adresse");
  // The job can outlive this call, so it captures copies of the values and no reference to req.
  const std::string email = req.Email, provider = req.Provider;
  const bool force = req.Force;
  const std::string id =
      agent::StartJobCtx("ssl.wildcard", "Wildcard-Zertifikat für *." + spec.Domain, false,
                         [spec, email, provider, force](std::stop_token, agent::Writer& log) -> base::Result<base::json::Raw> {
                           if (base::Error e = wildcardIssue(log, email, provider, force, spec)) return e;
                           return agent::NoResult();
                         });
  return agent::JobReply(id);
}

}  // namespace

std::vector<std::string> wildcardCertbotArgs(const std::string& exe, const std::string& domain,
                                             const std::string& email, bool force) {
  // The bare domain is listed as well because a wildcard does not cover it. Both names are proved
  // under the same record name, _acme-challenge.<domain>, each with its own text.
  return {"certonly",
          "--manual",
          "--preferred-challenges",
          "dns",
          "--non-interactive",
          "--agree-tos",
          "-m",
          email,
          "--manual-auth-hook",
          exe + " acme-hook auth",
          "--manual-cleanup-hook",
          exe + " acme-hook cleanup",
          "--cert-name",
          domain,
          force ? "--force-renewal" : "--keep-until-expiring",
          "--expand",
          "-d",
          domain,
          "-d",
          "*." + domain};
}

base::Error wildcardIssue(agent::Writer& log, const std::string& email, const std::string& provider, bool force,
                          DomainSpec spec) {
  if (base::Error e = recordProvider(spec.Domain, provider)) return e;
  auto exe = ownExecutable();
  if (exe.err) return exe.err;
  const auto& names = providerNames();
  const std::string shown = names.count(provider) ? names.at(provider) : provider;
  log.write("Hole Wildcard-Zertifikat für " + spec.Domain + " und *." + spec.Domain + " über " + shown +
            " (DNS-Prüfung, dauert 1–4 Minuten) …\n");
  {
    // The block ends before applyDomain, so another certificate job need not wait for the site's
    // setup.
    std::lock_guard<std::mutex> one(certbotLock());
    if (auto r = agent::Run(&log, {}, "certbot", wildcardCertbotArgs(exe.value, spec.Domain, email, force)); r.err) {
      return base::Error("Wildcard-Zertifikat nicht ausgestellt: " + r.err.text());
    }
  }
  spec.SSL = true;
  // A name left in the description would select that other certificate instead of the one just
  // issued under the domain's own name.
  spec.CertName.clear();
  return applyDomain(&log, spec);
}

void registerWildcardAction() { agent::Register("ssl.wildcard", sslWildcard); }

}  // namespace hostagent
