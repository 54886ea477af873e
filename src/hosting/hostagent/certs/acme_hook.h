// certbot's authentication and cleanup hook of the DNS challenge,
// `kovra acme-hook auth|cleanup`: it publishes (or removes) the challenge
// text as the TXT record _acme-challenge.<domain> at the domain's DNS
// provider. It works from dns-api.json and certbot's environment alone, so
// that certbot's renewals, long after the panel asked, still find it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hosting/hostagent/dns/dns_api.h"

namespace hostagent {

// The command: CERTBOT_DOMAIN and CERTBOT_VALIDATION from the environment;
// "auth" returns once public resolvers see the record (or the wait is over).
base::Error ACMEHook(const std::vector<std::string>& args);

// The same with its wait for the record given.
using TXTWaiter = std::function<void(const std::string& name, const std::string& value)>;
base::Error acmeHook(const std::vector<std::string>& args, const TXTWaiter& wait);

// The provider id of domain: its own entry of the domains map, else that of
// its nearest parent domain that has one; "" when none has.
std::string providerFor(const DNSAPI& api, const std::string& domain);

}  // namespace hostagent
