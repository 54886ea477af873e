// The web process's own DNS resolver: it asks chosen name servers directly
// (public ones in production), never those of the machine's resolver
// configuration, so the check sees what the world sees, not a local
// override or a split-horizon view.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hostweb {

struct Resolver {
  // "address:port" (IPv6 as "[address]:port"), asked in this order: the next
  // one only when the one before does not answer or refuses.
  std::vector<std::string> servers;
  // For one name's A and AAAA queries together.
  std::chrono::milliseconds limit{5000};
};

// The check's resolver with the 5-second limit: 1.1.1.1, 9.9.9.9 and
// 8.8.8.8 on port 53, or the servers PANEL_TEST_RESOLVER names instead
// ("address:port", comma separated), so that a test brings its own zone.
Resolver checkResolver();

enum class LookupStatus {
  Found,     // at least one address
  NoRecord,  // the name does not exist or has no A/AAAA records
  Failed,    // time-out, unreachable or failing servers
};

struct Addresses {
  LookupStatus status = LookupStatus::Failed;
  std::vector<std::string> ips;  // canonical texts, in answer order
};

// The name's IPv4 and IPv6 addresses, both queries sent at once.
Addresses resolveAddresses(const std::string& name, const Resolver& resolver);

// How the answers of the two queries add up: any address wins; "no record"
// only when both queries said so, since one failing query leaves open what
// the name holds.
Addresses mergeFamilies(const Addresses& v4, const Addresses& v6);

}  // namespace hostweb
