#include "hosting/hostweb/dns/dns_resolver.h"

#include <arpa/nameser.h>
#include <netdb.h>

#include <algorithm>

#include "base/ip_addr.h"
#include "base/text.h"
#include "hosting/hostagent/dns/ares_channel.h"
#include "paths/outside.h"

namespace hostweb {
namespace {

constexpr const char* kPublicServers = "1.1.1.1:53,9.9.9.9:53,8.8.8.8:53";

// Longest name that fits into a query (RFC 1035: 255 octets on the wire).
constexpr size_t kMaxNameLength = 253;

struct FamilyQuery {
  int type;
  Addresses result;
  bool done = false;
};

Addresses fromReply(int type, const unsigned char* abuf, int alen) {
  hostent* host = nullptr;
  int rc = type == ns_t_a ? ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr)
                          : ares_parse_aaaa_reply(abuf, alen, &host, nullptr, nullptr);
  Addresses out;
  if (rc == ARES_ENODATA) {
    out.status = LookupStatus::NoRecord;
  } else if (rc == ARES_SUCCESS && host) {
    for (char** p = host->h_addr_list; p && *p; ++p) {
      base::IPAddr ip;
      ip.v4 = host->h_addrtype == AF_INET;
      std::copy_n(reinterpret_cast<const uint8_t*>(*p), ip.v4 ? 4 : 16, ip.bytes.begin());
      out.ips.push_back(ip.text());
    }
    out.status = out.ips.empty() ? LookupStatus::NoRecord : LookupStatus::Found;
  }
  if (host) ares_free_hostent(host);
  return out;
}

void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<FamilyQuery*>(arg);
  if (q->done) return;
  q->done = true;
  if (status == ARES_SUCCESS) {
    q->result = fromReply(q->type, abuf, alen);
  } else if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
    q->result.status = LookupStatus::NoRecord;  // NXDOMAIN, or NOERROR without answers
  } else {
    q->result.status = LookupStatus::Failed;
  }
}

}  // namespace

Resolver checkResolver() {
  Resolver resolver;
  for (const std::string& part : base::Split(paths::Outside("PANEL_TEST_RESOLVER", kPublicServers), ",")) {
    if (auto server = base::TrimSpace(part); !server.empty()) resolver.servers.emplace_back(server);
  }
  resolver.limit = std::chrono::milliseconds(5000);
  return resolver;
}

Addresses mergeFamilies(const Addresses& v4, const Addresses& v6) {
  Addresses out;
  out.ips = v4.ips;
  out.ips.insert(out.ips.end(), v6.ips.begin(), v6.ips.end());
  if (!out.ips.empty()) {
    out.status = LookupStatus::Found;
  } else if (v4.status == LookupStatus::NoRecord && v6.status == LookupStatus::NoRecord) {
    out.status = LookupStatus::NoRecord;
  } else {
    out.status = LookupStatus::Failed;
  }
  return out;
}

Addresses resolveAddresses(const std::string& name, const Resolver& resolver) {
  const auto deadline = std::chrono::steady_clock::now() + resolver.limit;
  // A name too long for any query cannot hold records (www. in front of a
  // name near the limit gets here).
  if (name.size() > kMaxNameLength) return Addresses{LookupStatus::NoRecord, {}};

  // The queries outlive the channel, whose end may still call back.
  FamilyQuery a{ns_t_a, {}}, aaaa{ns_t_aaaa, {}};
  // Per server and try: three servers fit into the first 4.5 s, the second
  // round is cut by the limit of the whole lookup.
  hostagent::AresChannel channel({resolver.servers, std::chrono::milliseconds(1500), 2, false});
  if (!channel.get()) return Addresses{LookupStatus::Failed, {}};
  ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_a, onAnswer, &a);
  ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_aaaa, onAnswer, &aaaa);
  channel.runUntil([&] { return a.done && aaaa.done; }, deadline);
  return mergeFamilies(a.result, aaaa.result);
}

}  // namespace hostweb
