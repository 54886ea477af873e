/*
 * Answers certbot's DNS challenge. The argument and two environment variables are checked first,
 * then the stored DNS settings give the provider and key for the domain, and a client built from
 * them finds the zone and adds or removes the TXT record. Adding ends with the given wait,
 * removing does not; ACMEHook is the same run with waitTXT as its wait.
 */
#include "hosting/hostagent/certs/acme_hook.h"

#include "base/text.h"
#include "hosting/hostagent/dns/dns_clients.h"
#include "hosting/hostagent/dns/txt_wait.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {

std::string providerFor(const DNSAPI& api, const std::string& domain) {
  if (auto it = api.Domains.find(domain); it != api.Domains.end() && !it->second.empty()) return it->second;
  // Of several parents with an entry the nearest one, the most specific choice.
  std::string best, id;
  for (const auto& [name, provider] : api.Domains) {
    // For a.b.example.org both example.org and b.example.org fit, and the longer one wins in
    // whatever order the map yields them. Skipping names as long as domain also keeps the index of
    // the dot below from wrapping.
    if (provider.empty() || name.size() >= domain.size() || name.size() <= best.size()) continue;
    // Without the test for the dot, badexample.org would take the provider of example.org.
    if (domain.compare(domain.size() - name.size(), name.size(), name) == 0 &&
        domain[domain.size() - name.size() - 1] == '.') {
      best = name;
      id = provider;
    }
  }
  return id;
}

base::Error acmeHook(const std::vector<std::string>& args, const TXTWaiter& wait) {
  if (args.size() != 1 || (args[0] != "auth" && args[0] != "cleanup")) {
    return base::Error("Aufruf: acme-hook auth|cleanup");
  }
  const std::string domain = base::ToLower(paths::Env("CERTBOT_DOMAIN"));
  const std::string value = paths::Env("CERTBOT_VALIDATION");
  if (!ValidDomain(domain) || value.empty()) return base::Error("CERTBOT_DOMAIN/CERTBOT_VALIDATION fehlen");

  auto loaded = loadDNSAPI();
  if (loaded.err) return loaded.err;
  const DNSAPI& api = loaded.value;
  const std::string id = providerFor(api, domain);
  auto provider = api.Providers.find(id);
  if (id.empty() || provider == api.Providers.end()) {
    return base::Error("für " + domain + " ist kein DNS-Anbieter eingerichtet");
  }
  auto client = newDNSClient(id, provider->second.Key);
  if (!client) return base::Error("unbekannter DNS-Anbieter");
  auto zone = zoneOf(*client, domain);
  if (zone.err) return zone.err;
  const std::string record = "_acme-challenge." + domain;
  if (args[0] == "cleanup") return client->remove(zone.value, record, value);
  if (base::Error e = client->add(zone.value, record, value)) return e;
  wait(record, value);
  return {};
}

base::Error ACMEHook(const std::vector<std::string>& args) {
  return acmeHook(args, [](const std::string& name, const std::string& value) { waitTXT(name, value); });
}

}  // namespace hostagent
