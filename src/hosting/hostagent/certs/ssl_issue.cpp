#include "hosting/hostagent/certs/ssl_issue.h"

#include "agent/jobs.h"
#include "base/nofollow.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/certs/acme_root.h"
#include "hosting/hostagent/sites/domains.h"
#include "hosting/hostagent/patterns.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

constexpr const char* kIssueFailed =
    "Zertifikat konnte nicht ausgestellt werden – zeigt die Domain (A/AAAA-Eintrag) auf diesen Server? ";

// certbot runs as root and creates the challenge folders below its webroot
// and writes into them, following whatever links it finds there. A site's
// document root belongs to the site user, who could point those writes
// anywhere; the shared ACME webroot belongs to root, and every site's nginx
// file serves the challenge location from it.
base::Error prepareWebroot() {
  if (paths::DryRun()) return {};
  auto dir = base::nofollow::OpenTrusted(acmeRoot() + "/.well-known/acme-challenge", true);
  return dir.err;
}

base::Result<base::json::Raw> sslIssue(const base::json::Raw& params) {
  CertRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  DomainSpec spec = req;
  if (base::Error e = spec.validate()) return e;
  if (!ValidEmail(req.Email)) return base::Error("ungültige E-Mail-Adresse");
  const std::string email = req.Email;
  const bool force = req.Force;
  const std::string id = agent::StartJob("ssl.issue", issueTitle(spec.Domain, force),
                                         [spec, email, force](agent::Writer& log) {
                                           return issueCertificate(log, spec, email, force);
                                         });
  return agent::JobReply(id);
}

}  // namespace

std::mutex& certbotLock() {
  static std::mutex mu;
  return mu;
}

bool ValidEmail(const std::string& email) { return matches(patterns().email, email); }

std::vector<std::string> certbotArgs(const DomainSpec& spec, const std::string& email, bool force) {
  std::vector<std::string> args = {"certonly", "--webroot", "-w", acmeRoot(), "--non-interactive", "--agree-tos",
                                   "-m", email, "--cert-name", spec.Domain,
                                   force ? "--force-renewal" : "--keep-until-expiring", "--expand", "-d",
                                   spec.Domain};
  if (spec.WWW) {
    args.push_back("-d");
    args.push_back("www." + spec.Domain);
  }
  return args;
}

std::string issueTitle(const std::string& domain, bool force) {
  return (force ? "SSL-Zertifikat erneuern: " : "SSL-Zertifikat für ") + domain;
}

base::Result<base::json::Raw> issueCertificate(agent::Writer& log, DomainSpec spec, const std::string& email,
                                               bool force) {
  if (base::Error e = prepareWebroot()) return e;
  {
    std::lock_guard<std::mutex> one(certbotLock());
    if (auto r = agent::Run(&log, {}, "certbot", certbotArgs(spec, email, force)); r.err) {
      return base::Error(kIssueFailed + r.err.text());
    }
  }
  // certbot's success says nothing about a cert_name in the description,
  // which still selects that other certificate.
  if (!paths::DryRun() && !base::FileExists("/etc/letsencrypt/live/" + spec.certName() + "/fullchain.pem")) {
    return base::Error("kein Zertifikat für " + spec.Domain + " vorhanden");
  }
  spec.SSL = true;
  if (base::Error e = applyDomain(&log, spec)) return e;
  return agent::Reply(base::json::Object().set("domain", spec.Domain).set("ssl", true));
}

void registerIssueAction() { agent::Register("ssl.issue", sslIssue); }

}  // namespace hostagent
