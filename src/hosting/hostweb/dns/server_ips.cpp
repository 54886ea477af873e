/*
 * Gathers the addresses that count as this server's own: those on its interfaces plus a configured
 * list or, failing that, one learned from outside.
 */
#include "hosting/hostweb/dns/server_ips.h"

#include <ifaddrs.h>

#include <set>

#include "base/text.h"
#include "hosting/hostweb/dns/public_ip.h"
#include "paths/paths.h"

namespace hostweb {

std::vector<base::IPAddr> interfaceAddresses() {
  std::vector<base::IPAddr> out;
  ifaddrs* list = nullptr;
  // A failure yields an empty list, so the other sources still get their turn.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (auto ip = base::FromSockaddr(ifa->ifa_addr)) out.push_back(*ip);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> collectServerIPs(const std::vector<base::IPAddr>& interfaceAddresses,
                                          std::string_view publicList,
                                          const std::function<std::string()>& publicIPv4) {
  // Removes duplicates and returns the addresses in text order, not numeric order.
  std::set<std::string> set;
  bool publicV4 = false;
  for (const auto& ip : interfaceAddresses) {
    if (!ip.globalUnicast()) continue;
    set.insert(ip.text());
    if (ip.v4 && !ip.privateRange()) publicV4 = true;
  }
  // A non-empty list rules out the outside query even if none of its entries parse. Its entries
  // skip the global-unicast filter applied to interfaces.
  if (!publicList.empty()) {
    for (const auto& part : base::Split(publicList, ",")) {
      if (auto ip = base::ParseIP(base::TrimSpace(part))) set.insert(ip->text());
    }
  } else if (!publicV4) {
    std::string found = publicIPv4();
    if (!found.empty()) set.insert(found);
  }
  return {set.begin(), set.end()};
}

std::vector<std::string> serverIPs() {
  return collectServerIPs(interfaceAddresses(), paths::Env("PANEL_PUBLIC_IPS"), [] { return publicIPv4(); });
}

}  // namespace hostweb
