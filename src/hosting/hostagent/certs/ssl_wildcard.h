// A site's wildcard certificate (the site and *.<site>) through certbot's
// DNS challenge: certbot runs this program as its hooks, which set and
// remove the TXT record at the site's DNS provider; the job then switches
// the site to the new certificate.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"
#include "base/json.h"
#include "hosting/hostagent/sites/domain_spec.h"

namespace hostagent {

// Request of ssl.wildcard: the site's whole description at the top level,
// the address for Let's Encrypt, the provider id and whether to renew a
// still valid certificate.
struct WildcardRequest : DomainSpec {
  std::string Email;
  std::string Provider;
  bool Force = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple_cat(DomainSpec::jsonFields(),
                          std::tuple{json::field("email", &WildcardRequest::Email),
                                     json::field("provider", &WildcardRequest::Provider),
                                     json::field("force", &WildcardRequest::Force)});
  }
};

// certbot's arguments; exe is the absolute path of this program, whose
// acme-hook command certbot runs (at renewals too).
std::vector<std::string> wildcardCertbotArgs(const std::string& exe, const std::string& domain,
                                             const std::string& email, bool force);

// The job's body: records the provider for the domain, runs certbot and
// applies the site with the new certificate.
base::Error wildcardIssue(agent::Writer& log, const std::string& email, const std::string& provider, bool force,
                          DomainSpec spec);

// Registers ssl.wildcard.
void registerWildcardAction();

}  // namespace hostagent
