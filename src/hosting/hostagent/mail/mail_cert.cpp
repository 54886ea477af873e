/*
 * Obtains a certificate for the mail host with certbot and switches Postfix and Dovecot to it. The
 * registered action decodes the request and starts a job, and the job leaves the work to mailCert.
 * That checks its input, prepares the webroot and the web server, runs certbot, and only then
 * changes Postfix's settings and passes Dovecot's drop-in through switchDovecotCert. Because of
 * this order a failed issue leaves both services on the pair they had.
 */
#include "hosting/hostagent/mail/mail_cert.h"

#include <mutex>

#include "agent/jobs.h"
#include "base/nofollow.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/text.h"
#include "hosting/hostagent/certs/acme_root.h"
#include "hosting/hostagent/certs/cert_paths.h"
#include "hosting/hostagent/certs/ssl_issue.h"
#include "hosting/hostagent/mail/mail_install.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/pages.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

struct CertRequestMail {
  std::string Hostname;
  std::string Email;
  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("hostname", &CertRequestMail::Hostname), json::field("email", &CertRequestMail::Email)};
  }
};

}  // namespace

// Goes line by line and keeps everything but the two values. "ssl = required\nssl_key = </old\n"
// splits into three pieces, the last one empty; each gets a line feed, and dropping the final one
// restores the original ending.
std::string switchDovecotCert(std::string_view dropIn, const std::string& cert, const std::string& key) {
  std::string out;
  for (const auto& line : base::Split(dropIn, "\n")) {
    // rfind at position 0 tests the start of the line alone, so an indented or commented-out
    // ssl_cert stays as it is.
    if (line.rfind("ssl_cert = <", 0) == 0) {
      out += "ssl_cert = <" + cert;
    } else if (line.rfind("ssl_key = <", 0) == 0) {
      out += "ssl_key = <" + key;
    } else {
      out += line;
    }
    out += "\n";
  }
  out.pop_back();  // Split gives one piece more than there are line feeds
  return out;
}

base::Error mailCert(agent::Writer& log, const std::string& host, const std::string& email) {
  // Checked inside the job because the handler starts it unchecked; a bad value therefore shows up
  // as a failed job.
  if (!ValidDomain(host) || !ValidEmail(email)) return base::Error("Hostname oder E-Mail ungültig");
  if (!paths::DryRun()) {
    // certbot writes below the webroot as root; it belongs to root, links refused.
    auto dir = base::nofollow::OpenTrusted(acmeRoot() + "/.well-known/acme-challenge", true);
    if (dir.err) return dir.err;
  }
  // Comes before certbot: with the webroot method the authority fetches a file from below the
  // webroot over HTTP.
  if (base::Error e = SetupWeb(log)) return e;
  {
    // Held for the certbot run alone, since certbot refuses to run twice at once; the settings
    // below are changed without it.
    std::lock_guard<std::mutex> one(certbotLock());
    // --keep-until-expiring lets a repeated run succeed without a new certificate, so the steps
    // below can be repeated too.
    auto r = agent::Run(&log, {}, "certbot",
                        {"certonly", "--webroot", "-w", acmeRoot(), "--non-interactive", "--agree-tos", "-m", email,
                         "--cert-name", host, "--keep-until-expiring", "-d", host});
    if (r.err) {
      return base::Error("Zertifikat für " + host + " nicht ausgestellt – zeigt " + host +
                         " per DNS (A/AAAA) auf diesen Server? " + r.err.text());
    }
  }
  const auto [cert, key] = certPaths(host);
  if (auto r = agent::Run(&log, {}, "postconf",
                          {"-e", "smtpd_tls_cert_file=" + cert, "smtpd_tls_key_file=" + key, "myhostname=" + host});
      r.err) {
    return r.err;
  }
  // A drop-in that cannot be read is skipped, and the job goes on with the reloads.
  if (auto dropIn = base::ReadFile(kDovecotDropIn); !dropIn.err) {
    (void)agent::WriteFile(kDovecotDropIn, switchDovecotCert(dropIn.value, cert, key), 0644);
  }
  (void)agent::Run(&log, {}, "systemctl", {"reload", "postfix"});
  (void)agent::Run(&log, {}, "systemctl", {"reload", "dovecot"});
  return {};
}

void registerMailCertAction() {
  agent::Register("mail.cert", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    CertRequestMail req;
    if (base::Error e = agent::Decode(params, req)) return e;
    const std::string id = agent::StartJob("mail.cert", "Zertifikat für " + req.Hostname,
                                           [req](agent::Writer& log) -> base::Result<base::json::Raw> {
                                             // req was captured by value, as the job may still be
                                             // running when the handler has returned the id.
                                             if (base::Error e = mailCert(log, req.Hostname, req.Email)) return e;
                                             return agent::NoResult();
                                           });
    return agent::JobReply(id);
  });
}

}  // namespace hostagent
