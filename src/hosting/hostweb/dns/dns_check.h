// Whether a domain and its www. name already point to this server, which
// Let's Encrypt needs before it hands out a certificate for them. The check
// runs in the web process alone and never fails: every failure becomes the
// verdict's error text.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "hosting/hostweb/dns/dns_resolver.h"

namespace hostweb {

// The verdict for one name.
struct DNSResult {
  std::string Name;
  std::vector<std::string> IPs;  // sorted; always a list, [] when none
  bool OK = false;               // one of them is the server's
  std::string Error;             // "kein DNS-Eintrag vorhanden", "DNS-Abfrage fehlgeschlagen",
                                 // "zeigt auf einen anderen Server" or ""

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using R = DNSResult;
    return std::tuple{json::field("name", &R::Name), json::field("ips", &R::IPs), json::field("ok", &R::OK),
                      json::omitEmpty("error", &R::Error)};
  }
};

// The whole check; OK is the domain's verdict alone.
struct DNSCheck {
  std::vector<std::string> ServerIPs;
  DNSResult Domain;
  DNSResult WWW;
  bool OK = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using C = DNSCheck;
    return std::tuple{json::field("server_ips", &C::ServerIPs), json::field("domain", &C::Domain),
                      json::field("www", &C::WWW), json::field("ok", &C::OK)};
  }
};

// domain must already be a valid lower-case site name. Asks checkResolver()
// and judges against serverIPs().
DNSCheck CheckDNS(const std::string& domain);
// The same with the resolver and the server's addresses handed in.
DNSCheck CheckDNS(const std::string& domain, const Resolver& resolver, std::vector<std::string> serverAddresses);

// One name resolved and judged against the server's addresses.
DNSResult lookup(const std::string& name, const std::set<std::string>& serverSet, const Resolver& resolver);
// The verdict on what the resolver found.
DNSResult judge(const std::string& name, Addresses found, const std::set<std::string>& serverSet);

}  // namespace hostweb
