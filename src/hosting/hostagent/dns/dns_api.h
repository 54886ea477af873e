// The DNS providers' API keys and which provider serves which domain, kept
// in dns-api.json of the configuration directory. Only root reads it: the
// agent, and the challenge hooks that certbot starts at any time, also at
// renewals long after the panel asked for the certificate.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/error.h"

namespace hostagent {

struct DNSProvider {
  std::string Key;  // sent to the provider as it is
};

struct DNSAPI {
  std::map<std::string, DNSProvider> Providers;  // provider id → its key
  std::map<std::string, std::string> Domains;    // domain → provider id of its last wildcard request
};

// Provider id → display name: "ionos" and "cloudflare", no others.
const std::map<std::string, std::string>& providerNames();

std::string dnsAPIFile();  // dns-api.json in the configuration directory

// A missing file gives empty maps and members of the wrong type are
// skipped; a file that cannot be read or is no JSON object is refused by
// its name and kept, never taken for empty.
base::Result<DNSAPI> loadDNSAPI();
// Rewrites the whole file (mode 0600) so that a hook reading it at the same
// moment sees the old or the new content, never a part.
base::Error saveDNSAPI(const DNSAPI& api);

// Held by the agent around every read-change-write of the file, so that two
// changes at once cannot lose one of them.
std::mutex& dnsAPILock();

// The file's text: members sorted, one blank per level.
std::string formatDNSAPI(const DNSAPI& api);

// 20 to 200 of A-Z a-z 0-9 . _ - (after trimming).
bool validAPIKey(const std::string& key);

// The only form in which a key leaves the agent: its first and last four
// bytes around "…", or "…" alone for a key of 8 bytes or fewer, so that a
// key is never shown whole.
std::string maskKey(const std::string& key);

}  // namespace hostagent
