// A site's own Let's Encrypt certificate through certbot's webroot method,
// issued in a background job that switches the site to HTTPS once the
// certificate is there.
#pragma once

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "agent/runner.h"
#include "base/json.h"
#include "hosting/hostagent/sites/domain_spec.h"

namespace hostagent {

// Request of ssl.issue: the site's whole description at the top level, the
// address certbot registers with, and whether to renew a still valid
// certificate.
struct CertRequest : DomainSpec {
  std::string Email;
  bool Force = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple_cat(DomainSpec::jsonFields(),
                          std::tuple{json::field("email", &CertRequest::Email),
                                     json::field("force", &CertRequest::Force)});
  }
};

// The address certbot registers with (also the mail server's and the
// wildcard certificates' address).
bool ValidEmail(const std::string& email);

// certbot's arguments for the certificate of a validated description.
std::vector<std::string> certbotArgs(const DomainSpec& spec, const std::string& email, bool force);

// Held around every certbot run of the agent: certbot refuses to start while
// another one runs ("Another instance of Certbot is already running"), so
// two certificate jobs at once would fail the second one for no reason of
// its own.
std::mutex& certbotLock();

// The job's title shown to the user.
std::string issueTitle(const std::string& domain, bool force);

// The whole job: certbot, then the site re-applied with HTTPS.
base::Result<base::json::Raw> issueCertificate(agent::Writer& log, DomainSpec spec, const std::string& email,
                                               bool force);

// Registers ssl.issue.
void registerIssueAction();

}  // namespace hostagent
