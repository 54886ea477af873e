/*
 * Reads and writes one JSON state file as two maps. loadDNSAPI walks the parsed tree by hand, so
 * that a member of the wrong type is passed over, while writing goes through the Stored types,
 * which fix the member names and their order. A change needs dnsAPILock held across loadDNSAPI,
 * the edit and saveDNSAPI, because saving replaces the file with the given maps alone. After a
 * load error nothing may be saved, or the keys in the file would be lost.
 */
#include "hosting/hostagent/dns/dns_api.h"

#include "agent/state_file.h"
#include "base/json.h"
#include "hosting/hostagent/patterns.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace json = base::json;

// What is stored for a provider: its key and nothing else.
struct StoredProvider {
  std::string Key;
  static constexpr auto jsonFields() { return std::tuple{json::field("key", &StoredProvider::Key)}; }
};

// The file's two members, declared in the order they are written.
struct StoredAPI {
  std::map<std::string, std::string> Domains;
  std::map<std::string, StoredProvider> Providers;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domains", &StoredAPI::Domains), json::field("providers", &StoredAPI::Providers)};
  }
};

// The members of node that are objects themselves; nothing for another kind.
std::vector<std::pair<std::string_view, json::Node>> objectMembers(const json::Node& node) {
  if (node.kind() != json::Kind::Object) return {};
  return node.members();
}

}  // namespace

const std::map<std::string, std::string>& providerNames() {
  static const std::map<std::string, std::string> names = {{"ionos", "IONOS"}, {"cloudflare", "Cloudflare"}};
  return names;
}

std::string dnsAPIFile() { return paths::Join(paths::Etc(), "dns-api.json"); }

// Built on first use and shared by the threads of this process only. It is not recursive, so a
// holder must not lock it again.
std::mutex& dnsAPILock() {
  static std::mutex mu;
  return mu;
}

base::Result<DNSAPI> loadDNSAPI() {
  DNSAPI api;
  auto text = agent::ReadStateFile(dnsAPIFile());
  if (text.err) return text.err;
  if (!text.value) return api;
  json::Document doc;
  if (base::Error e = doc.parse(*text.value, false)) return agent::DamagedStateFile(dnsAPIFile(), e.text());
  if (doc.root().kind() != json::Kind::Object) return agent::DamagedStateFile(dnsAPIFile(), "kein JSON-Objekt");
  for (const auto& [member, value] : objectMembers(doc.root())) {
    if (member == "providers") {
      for (const auto& [id, provider] : objectMembers(value)) {
        for (const auto& [field, key] : objectMembers(provider)) {
          // The provider's entry is created only here, so one without a string key does not show
          // up with an empty key.
          if (field == "key" && key.kind() == json::Kind::String) api.Providers[std::string(id)].Key = key.str();
        }
      }
    } else if (member == "domains") {
      for (const auto& [domain, id] : objectMembers(value)) {
        if (id.kind() == json::Kind::String) api.Domains[std::string(domain)] = id.str();
      }
    }
  }
  return api;
}

std::string formatDNSAPI(const DNSAPI& api) {
  StoredAPI stored;
  stored.Domains = api.Domains;
  for (const auto& [id, provider] : api.Providers) stored.Providers[id].Key = provider.Key;
  json::Writer w(1);
  json::Encode(w, stored);
  return w.take();
}

base::Error saveDNSAPI(const DNSAPI& api) { return agent::WriteStateFile(dnsAPIFile(), formatDNSAPI(api), 0600); }

bool validAPIKey(const std::string& key) {
  return matches(patterns().apiKey, key);
}

std::string maskKey(const std::string& key) {
  // Up to 8 bytes, the first and last four would together show everything. The 12 bytes
  // "abcdefghijkl" give "abcd…ijkl".
  if (key.size() <= 8) return "…";
  return key.substr(0, 4) + "…" + key.substr(key.size() - 4);
}

}  // namespace hostagent
