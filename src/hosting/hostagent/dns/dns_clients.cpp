/*
 * Sets and removes TXT records at two DNS providers and finds the zone that a host name belongs
 * to. The shared base class turns a zone name into the zone's id, looks for the record there and
 * passes the ids on to the provider's own create or erase; the two subclasses supply these steps
 * as HTTP requests. The first step that fails ends the call with its error. Apart from the account
 * key a client keeps no state, so each call asks the provider again. The zone handed to add and
 * remove should have the form that zoneOf returns.
 */
#include "hosting/hostagent/dns/dns_clients.h"

#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/dns/api_request.h"
#include "paths/outside.h"

namespace hostagent {
namespace {

namespace json = base::json;

// Lower case without one trailing dot: how zone names are compared.
std::string zoneName(std::string_view zone) {
  // "Example.DE." becomes "example.de"; an empty name stays empty, and a lone dot becomes empty
  // too, which zoneOf skips.
  std::string out = base::ToLower(zone);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// A provider may return the content of a TXT record wrapped in double quotes. They are cut from
// the reply before comparing, so that "abc" in quotes matches the plain value abc.
std::string unquoted(const std::string& content) { return std::string(base::Trim(content, "\"")); }

// add and remove are the same three steps for both providers: the zone's
// id, the record with the value, then a request only when something changes.
class recordClient : public dnsClient {
 public:
  base::Error add(const std::string& zone, const std::string& name, const std::string& value) override {
    auto id = zoneID(zone);
    if (id.err) return id.err;
    // The lookup goes by value as well as name, so other values under the same name do not count
    // as a match: a second value is created beside the first, while adding the same value again
    // ends here without a change.
    auto record = find(id.value, name, value);
    if (record.err) return record.err;
    if (!record.value.empty()) return {};
    return create(id.value, name, value);
  }

  base::Error remove(const std::string& zone, const std::string& name, const std::string& value) override {
    auto id = zoneID(zone);
    if (id.err) return id.err;
    auto record = find(id.value, name, value);
    if (record.err) return record.err;
    // A record that is already gone counts as success, so a removal can be repeated after a
    // failure further on.
    if (record.value.empty()) return {};
    return erase(id.value, record.value);
  }

 protected:
  // An unknown zone must come back as an error and not as an empty id, because add and remove look
  // only at err before they use the id.
  virtual base::Result<std::string> zoneID(const std::string& zone) = 0;
  // The id of the record, "" when there is none.
  virtual base::Result<std::string> find(const std::string& zoneID, const std::string& name,
                                         const std::string& value) = 0;
  virtual base::Error create(const std::string& zoneID, const std::string& name, const std::string& value) = 0;
  virtual base::Error erase(const std::string& zoneID, const std::string& recordID) = 0;
};

// ---- IONOS ----------------------------------------------------------------

struct IonosZone {
  std::string ID, Name;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &IonosZone::ID), json::field("name", &IonosZone::Name)};
  }
};

struct IonosRecord {
  std::string ID, Name, Content;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &IonosRecord::ID), json::field("name", &IonosRecord::Name),
                      json::field("content", &IonosRecord::Content)};
  }
};

struct IonosRecords {
  std::vector<IonosRecord> Records;
  static constexpr auto jsonFields() { return std::tuple{json::field("records", &IonosRecords::Records)}; }
};

struct IonosNewRecord {
  // create fills in just the name and the content; the other fields go out with these defaults.
  // The TTL is in seconds, so resolvers may keep an old answer for about a minute.
  std::string Name, Type = "TXT", Content;
  int TTL = 60, Prio = 0;
  bool Disabled = false;
  static constexpr auto jsonFields() {
    using R = IonosNewRecord;
    return std::tuple{json::field("name", &R::Name), json::field("type", &R::Type),
                      json::field("content", &R::Content), json::field("ttl", &R::TTL),
                      json::field("prio", &R::Prio), json::field("disabled", &R::Disabled)};
  }
};

class ionos : public recordClient {
 public:
  explicit ionos(std::string key) : key(std::move(key)) {}

  base::Result<std::vector<std::string>> zones() override {
    auto list = zoneList();
    if (list.err) return list.err;
    std::vector<std::string> names;
    for (const auto& z : list.value) names.push_back(z.Name);
    return names;
  }

 protected:
  // Goes through the account's whole zone list. Both sides are brought into the zoneName form, so
  // neither case nor a trailing dot in the provider's answer prevents a match.
  base::Result<std::string> zoneID(const std::string& zone) override {
    auto list = zoneList();
    if (list.err) return list.err;
    for (const auto& z : list.value) {
      if (zoneName(z.Name) == zoneName(zone)) return z.ID;
    }
    return base::Error("Zone " + zone + " ist in diesem IONOS-Konto nicht vorhanden");
  }

  base::Result<std::string> find(const std::string& id, const std::string& name, const std::string& value) override {
    IonosRecords got;
    // The request filters by record type alone, so the reply holds the TXT records of every name
    // in the zone and the loop has to compare the name too. That comparison is exact, including
    // case.
    if (base::Error e = apiDoInto("GET", zoneURL(id) + "?recordType=TXT", hdr(), got)) return e;
    for (const auto& r : got.Records) {
      if (r.Name == name && unquoted(r.Content) == value) return r.ID;
    }
    return std::string();
  }

  base::Error create(const std::string& id, const std::string& name, const std::string& value) override {
    IonosNewRecord record;
    record.Name = name;
    record.Content = value;
    // The record is wrapped in a vector of one because the request body is a JSON array of
    // records, not a single object.
    return apiDo("POST", zoneURL(id) + "/records", hdr(), json::ToRaw(std::vector<IonosNewRecord>{record})).err;
  }

  base::Error erase(const std::string& id, const std::string& recordID) override {
    return apiDo("DELETE", zoneURL(id) + "/records/" + urlEscape(recordID), hdr()).err;
  }

 private:
  static std::string base() { return paths::Outside("PANEL_TEST_IONOS_URL", "https://api.hosting.ionos.com"); }
  static std::string zoneURL(const std::string& id) { return base() + "/dns/v1/zones/" + urlEscape(id); }
  APIHeaders hdr() const { return {{"X-API-Key", key}}; }

  base::Result<std::vector<IonosZone>> zoneList() {
    std::vector<IonosZone> list;
    if (base::Error e = apiDoInto("GET", base() + "/dns/v1/zones", hdr(), list)) return e;
    return list;
  }

  std::string key;
};

// ---- Cloudflare -----------------------------------------------------------

struct CloudflareItem {
  // Used for zones and for records alike; only find reads Content.
  std::string ID, Name, Content;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &CloudflareItem::ID), json::field("name", &CloudflareItem::Name),
                      json::field("content", &CloudflareItem::Content)};
  }
};

struct CloudflareList {
  // Both zone and record lists arrive inside an object under "result", not as a bare array as with
  // the other provider's zones.
  std::vector<CloudflareItem> Result;
  static constexpr auto jsonFields() { return std::tuple{json::field("result", &CloudflareList::Result)}; }
};

struct CloudflareNewRecord {
  std::string Type = "TXT", Name, Content;
  int TTL = 60;
  static constexpr auto jsonFields() {
    using R = CloudflareNewRecord;
    return std::tuple{json::field("type", &R::Type), json::field("name", &R::Name),
                      json::field("content", &R::Content), json::field("ttl", &R::TTL)};
  }
};

class cloudflare : public recordClient {
 public:
  explicit cloudflare(std::string token) : token(std::move(token)) {}

  // One page of at most 50 zones.
  base::Result<std::vector<std::string>> zones() override {
    CloudflareList got;
    if (base::Error e = apiDoInto("GET", base() + "/client/v4/zones?per_page=50", hdr(), got)) return e;
    std::vector<std::string> names;
    for (const auto& z : got.Result) names.push_back(z.Name);
    return names;
  }

 protected:
  base::Result<std::string> zoneID(const std::string& zone) override {
    CloudflareList got;
    // The provider does the filtering by name here, so the first result is taken without another
    // comparison. The name is sent as given, only escaped for the query.
    if (base::Error e = apiDoInto("GET", base() + "/client/v4/zones?name=" + urlEscape(zone), hdr(), got)) return e;
    if (got.Result.empty()) return base::Error("Zone " + zone + " ist in diesem Cloudflare-Konto nicht vorhanden");
    return got.Result.front().ID;
  }

  base::Result<std::string> find(const std::string& id, const std::string& name, const std::string& value) override {
    CloudflareList got;
    // Type and name are both part of the query, which leaves only the content to compare in the
    // loop.
    if (base::Error e = apiDoInto("GET", recordsURL(id) + "?type=TXT&name=" + urlEscape(name), hdr(), got)) return e;
    for (const auto& r : got.Result) {
      if (unquoted(r.Content) == value) return r.ID;
    }
    return std::string();
  }

  base::Error create(const std::string& id, const std::string& name, const std::string& value) override {
    CloudflareNewRecord record;
    record.Name = name;
    record.Content = value;
    return apiDo("POST", recordsURL(id), hdr(), json::ToRaw(record)).err;
  }

  base::Error erase(const std::string& id, const std::string& recordID) override {
    return apiDo("DELETE", recordsURL(id) + "/" + urlEscape(recordID), hdr()).err;
  }

 private:
  static std::string base() { return paths::Outside("PANEL_TEST_CLOUDFLARE_URL", "https://api.cloudflare.com"); }
  static std::string recordsURL(const std::string& id) {
    return base() + "/client/v4/zones/" + urlEscape(id) + "/dns_records";
  }
  APIHeaders hdr() const { return {{"Authorization", "Bearer " + token}}; }

  std::string token;
};

}  // namespace

// The key is stored in the client without a check, so a wrong one shows up only as an error from
// the first request. The caller owns the client and has to test for nullptr before using it.
std::unique_ptr<dnsClient> newDNSClient(const std::string& provider, const std::string& key) {
  if (provider == "ionos") return std::make_unique<ionos>(key);
  if (provider == "cloudflare") return std::make_unique<cloudflare>(key);
  return nullptr;
}

base::Result<std::string> zoneOf(dnsClient& client, const std::string& name) {
  auto zones = client.zones();
  if (zones.err) return zones.err;
  std::string best;
  for (const auto& z : zones.value) {
    const std::string zone = zoneName(z);
    // A zone no longer than the best match so far cannot improve on it. Empty names are left out
    // because an empty best means that nothing was found.
    if (zone.empty() || zone.size() <= best.size()) continue;
    // The dot test keeps matches on label borders: for the zone "example.de", "a.example.de" has a
    // dot at index 1 and is below it, while "badexample.de" has a "d" at index 2 and is not. The
    // size test comes first so that the unsigned subtractions cannot wrap around.
    const bool below = name.size() > zone.size() && name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
                       name[name.size() - zone.size() - 1] == '.';
    if (name == zone || below) best = zone;
  }
  if (best.empty()) return base::Error("keine passende DNS-Zone für " + name + " gefunden");
  return best;
}

}  // namespace hostagent
