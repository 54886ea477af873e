/*
 * Answers two agent actions on the stored DNS provider keys. Reading returns the provider names,
 * the masked keys and the domain map. Setting either deletes a provider's entry or trims the new
 * key, checks its form, tries it and stores it only after the zones could be listed. Each change
 * loads and saves the settings under one hold of dnsAPILock, so it builds on the state last saved
 * under that lock.
 */
#include "hosting/hostagent/dns/dnsapi_actions.h"

#include "agent/registry.h"
#include "base/text.h"
#include "hosting/hostagent/dns/dns_api.h"
#include "hosting/hostagent/dns/dns_clients.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace json = base::json;

struct SetRequest {
  std::string Provider, Key;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("provider", &SetRequest::Provider), json::field("key", &SetRequest::Key)};
  }
};

struct GetReply {
  std::map<std::string, std::string> Names, Set, Domains;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("names", &GetReply::Names), json::field("set", &GetReply::Set),
                      json::field("domains", &GetReply::Domains)};
  }
};

struct StoredReply {
  bool OK = true;
  std::vector<std::string> Zones;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("ok", &StoredReply::OK), json::field("zones", &StoredReply::Zones, json::NullWhenEmpty)};
  }
};

base::Result<json::Raw> dnsapiGet(const json::Raw&) {
  auto loaded = loadDNSAPI();
  if (loaded.err) return loaded.err;
  const DNSAPI& api = loaded.value;
  GetReply reply;
  reply.Names = providerNames();
  for (const auto& [id, provider] : api.Providers) reply.Set[id] = maskKey(provider.Key);
  reply.Domains = api.Domains;
  return agent::Reply(reply);
}

// The zones the key can see; its refusal carries the provider's name.
base::Result<std::vector<std::string>> tryKey(const std::string& provider, const std::string& key) {
  if (paths::DryRun()) return std::vector<std::string>{kSampleZone};
  // The provider must be one that providerNames knows, which dnsapiSet checks beforehand:
  // newDNSClient returns nullptr for an unknown id, and at() throws for a missing one.
  auto zones = newDNSClient(provider, key)->zones();
  if (zones.err) return base::Error(providerNames().at(provider) + ": " + zones.err.text());
  return zones;
}

base::Result<json::Raw> dnsapiSet(const json::Raw& params) {
  SetRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!providerNames().count(req.Provider)) return base::Error("unbekannter DNS-Anbieter");
  // Tested before trimming: only a truly empty key removes the entry, while one made of blanks
  // goes on to the form check.
  if (req.Key.empty()) {
    std::lock_guard<std::mutex> one(dnsAPILock());
    auto api = loadDNSAPI();
    if (api.err) return api.err;
    api.value.Providers.erase(req.Provider);
    if (base::Error e = saveDNSAPI(api.value)) return e;
    return agent::Reply(json::Object().set("ok", true));
  }
  const std::string key(base::TrimSpace(req.Key));
  if (!validAPIKey(key)) return base::Error("der API-Schlüssel sieht nicht richtig aus");
  // A damaged file is refused before the provider is asked.
  if (auto api = loadDNSAPI(); api.err) return api.err;
  // Tried before the file is read: the provider may take its time, and
  // nothing waits on the file meanwhile.
  auto zones = tryKey(req.Provider, key);
  if (zones.err) return zones.err;
  {
    std::lock_guard<std::mutex> one(dnsAPILock());
    // Loaded again under the lock, because the settings may have changed while the provider was
    // answering; saving the earlier copy would undo such a change.
    auto api = loadDNSAPI();
    if (api.err) return api.err;
    api.value.Providers[req.Provider].Key = key;
    if (base::Error e = saveDNSAPI(api.value)) return e;
  }
  StoredReply reply;
  reply.Zones = std::move(zones.value);
  return agent::Reply(reply);
}

}  // namespace

void registerDNSAPIActions() {
  agent::Register("dnsapi.get", dnsapiGet);
  agent::Register("dnsapi.set", dnsapiSet);
}

}  // namespace hostagent
