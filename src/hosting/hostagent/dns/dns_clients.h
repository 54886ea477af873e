// The DNS providers' clients: TXT records set and removed through the
// provider's HTTP interface with the account's key, and the zones the key
// can see. IONOS (hosting DNS API v1) and Cloudflare (API v4).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace hostagent {

// zone: a zone name as zoneOf gives it; name: the record's full name
// without a trailing dot; value: the record's text.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // Makes sure the zone holds the TXT record; sends nothing when it does.
  virtual base::Error add(const std::string& zone, const std::string& name, const std::string& value) = 0;
  // Deletes the TXT record with exactly this value (others of the same name
  // stay); nothing happens when there is none.
  virtual base::Error remove(const std::string& zone, const std::string& name, const std::string& value) = 0;
  virtual base::Result<std::vector<std::string>> zones() = 0;
};

// The client of a provider id with its key; nullptr for an id that is not a
// provider. The interfaces' addresses are read at each call
// (PANEL_TEST_IONOS_URL, PANEL_TEST_CLOUDFLARE_URL replace them).
std::unique_ptr<dnsClient> newDNSClient(const std::string& provider, const std::string& key);

// The zone of the client that holds name: the longest zone that is name or
// a parent of it, lower-cased and without its trailing dot.
base::Result<std::string> zoneOf(dnsClient& client, const std::string& name);

}  // namespace hostagent
