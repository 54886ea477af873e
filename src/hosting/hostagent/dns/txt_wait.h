// The challenge hook's wait until public resolvers see its TXT record, so
// that the certificate authority, which asks from somewhere else, finds it
// too. The wait never fails: when the time is up the authority's own check
// decides.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hostagent {

// The TXT texts of name as server answers them (each record's strings
// joined), asked over UDP only within limit; nothing when the lookup fails.
std::vector<std::string> lookupTXT(const std::string& server, const std::string& name,
                                   std::chrono::milliseconds limit);

struct TXTWait {
  std::vector<std::string> servers;  // each of them must see the value
  std::chrono::milliseconds pause{10 * 1000};
  std::chrono::milliseconds deadline{180 * 1000};  // no attempt starts later
  std::chrono::milliseconds lookup{8 * 1000};
};

// 1.1.1.1 and 8.8.8.8 on port 53, or the servers PANEL_TEST_RESOLVER names
// ("address:port", comma separated).
TXTWait hookWait();

// Attempts until every server saw the value in one attempt (each attempt
// followed by the pause) or the deadline has passed.
void waitTXT(const TXTWait& wait, const std::string& name, const std::string& value);
inline void waitTXT(const std::string& name, const std::string& value) { waitTXT(hookWait(), name, value); }

}  // namespace hostagent
