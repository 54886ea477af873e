/*
 * Answers mail.status by gathering a fresh MailStatus on each request. mailStatus looks for the
 * two server binaries, runs systemctl once per unit, and hands the raw outputs to fillServices,
 * which turns them into the services map and the antivirus flag. The certificate and webmail
 * checks then fill in the rest. In a dry run sampleStatus answers instead, and no command is run.
 */
#include "hosting/hostagent/mail/mail_status.h"

#include <chrono>

#include "agent/registry.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/times.h"
#include "hosting/hostagent/certs/cert_expiry.h"
#include "hosting/hostagent/mail/webmail.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

const char* const kUnits[] = {"postfix", "dovecot", "rspamd", "redis-server", "clamav-daemon"};
constexpr const char* kClamav = "clamav-daemon";

struct StatusRequest {
  std::string Hostname;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("hostname", &StatusRequest::Hostname)}; }
};

// systemctl is-active exits non-zero for a unit that is not running but still prints its state, so
// only the output counts. Stderr stays apart because the whole text becomes the state.
std::string isActive(const std::string& unit) {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.mergeStderr = false;
  return base::RunProcess("systemctl", {"is-active", unit}, opts).output;
}

MailStatus sampleStatus(const std::string& host) {
  MailStatus s;
  s.Hostname = host;
  s.WebmailPort = kWebmailPort;
  // CertOK and Webmail follow this flag, while CertUntil is set either way, 80 * 86400 = 6912000
  // seconds ahead.
  s.Installed = paths::Env("PANEL_TEST_MAIL") == "1";
  for (const char* unit : {"postfix", "dovecot", "rspamd", "redis-server"}) {
    s.Services[unit] = s.Installed ? "active" : "inactive";
  }
  const base::Time now = base::Time::Now();
  s.CertUntil = base::Time::FromUnix(now.Unix() + 80 * 86400).RFC3339();
  s.CertOK = s.Webmail = s.Installed;
  return s;
}

}  // namespace

void fillServices(MailStatus& s, const std::map<std::string, std::string>& printed) {
  for (const auto& [unit, text] : printed) {
    const std::string state(base::TrimSpace(text));
    // Any other ClamAV state is listed: "failed\n" becomes "failed", and Antivirus stays false.
    if (unit == kClamav && (state.empty() || state == "inactive")) continue;
    s.Services[unit] = state;
  }
  auto clam = s.Services.find(kClamav);
  s.Antivirus = clam != s.Services.end() && clam->second == "active";
}

MailStatus mailStatus(const std::string& host) {
  if (paths::DryRun()) return sampleStatus(host);
  MailStatus s;
  s.Hostname = host;
  s.WebmailPort = kWebmailPort;
  s.Installed = base::FileExists("/usr/sbin/postfix") && base::FileExists("/usr/sbin/dovecot");
  std::map<std::string, std::string> printed;
  for (const char* unit : kUnits) printed[unit] = isActive(unit);
  fillServices(s, printed);
  if (!host.empty() && ValidDomain(host)) {
    if (auto until = certExpiry(host); !until.err) {
      // An expired certificate still reports its date, with CertOK false; a failed lookup leaves
      // CertUntil empty, which drops it from the JSON.
      s.CertOK = base::Time::Now().Before(until.value);
      s.CertUntil = until.value.RFC3339();
    }
  }
  s.Webmail = base::FileExists(kWebmailSiteLink);
  return s;
}

void registerMailStatusAction() {
  agent::Register("mail.status", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    StatusRequest req;
    (void)agent::Decode(params, req);
    return agent::Reply(mailStatus(req.Hostname));
  });
}

}  // namespace hostagent
