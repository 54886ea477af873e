// The agent actions through which the web side shows and changes the DNS
// providers' keys: dnsapi.get (keys masked) and dnsapi.set (a new key is
// tried against the provider before it is stored; an empty one removes it).
#pragma once

namespace hostagent {

// The one zone that test mode reports for any key.
inline constexpr const char* kSampleZone = "beispiel.de";

// Registers dnsapi.get and dnsapi.set.
void registerDNSAPIActions();

}  // namespace hostagent
