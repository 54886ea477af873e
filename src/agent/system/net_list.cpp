// net.list: the interfaces as the system reports them, with the panel's own
// addresses marked.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "agent/registry.h"
#include "agent/runner.h"
#include "agent/system/net.h"
#include "base/ip_addr.h"
#include "paths/paths.h"

namespace agent {
namespace {

int maskBits(const sockaddr* mask, int family) {
  if (mask == nullptr) return -1;
  const uint8_t* p = nullptr;
  int len = 0;
  if (family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  int bits = 0;
  for (int i = 0; i < len; ++i) bits += std::popcount(p[i]);
  return bits;
}

bool skippedIface(const std::string& name) {
  return name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-");
}

// Marks at most one address per family, the first one not managed by the panel, so the order of
// Addrs decides. With IPv4 addresses A (managed), B and C, only B becomes Main; if all are
// managed, none does.
void markMain(NetIface& ifc) {
  bool v4 = false, v6 = false;
  for (auto& a : ifc.Addrs) {
    if (a.Managed) continue;
    bool& seen = a.V6 ? v6 : v4;
    if (!seen) a.Main = seen = true;
  }
}

base::Result<std::vector<NetIface>> sampleList() {
  NetIface eth0{"eth0", "02:00:00:aa:bb:cc", true, {}};
  eth0.Addrs.push_back({"203.0.113.10/32", false, "öffentlich", false, true});
  eth0.Addrs.push_back({"2001:db8:1::1/80", true, "öffentlich", false, true});
  auto stored = loadExtraIPs();
  if (stored.err) return stored.err;
  for (const auto& cidr : stored.value["eth0"]) {
    auto a = base::ParseIP(cidr.substr(0, cidr.find('/')));
    // A stored entry that does not parse leaves v4 false and is therefore shown as IPv6.
    bool v4 = a && a->unmap().v4;
    eth0.Addrs.push_back({cidr, !v4, "öffentlich", true, false});
  }
  return std::vector<NetIface>{eth0};
}

base::Result<json::Raw> netListAction(const json::Raw&) {
  bool networkd = false;
  // A non-zero exit of is-active is the answer "not running" here, so the error is turned into a
  // flag and not returned.
  if (!paths::DryRun()) networkd = !Run(nullptr, {}, "systemctl", {"is-active", "--quiet", "systemd-networkd"}).err;
  auto ifaces = netList();
  if (ifaces.err) return ifaces.err;
  return json::ToRaw(json::Object().set("ifaces", ifaces.value).set("networkd", networkd));
}

}  // namespace

NetIP netIP(const std::string& cidr, const std::vector<std::string>& managed) {
  NetIP ip;
  ip.CIDR = cidr;
  auto prefix = base::ParsePrefix(cidr);
  const base::IPAddr a = prefix ? prefix->addr : base::IPAddr{};
  ip.V6 = !a.unmap().v4;
  ip.Scope = a.privateRange() ? "privat" : "öffentlich";
  // Managed is an exact text match: a stored entry counts only if it is spelled like the address
  // text plus "/" and bits that netList builds.
  ip.Managed = std::find(managed.begin(), managed.end(), cidr) != managed.end();
  return ip;
}

base::Result<std::vector<NetIface>> netList() {
  if (paths::DryRun()) return sampleList();
  auto loaded = loadExtraIPs();
  if (loaded.err) return loaded.err;
  ExtraIPs& stored = loaded.value;
  std::vector<NetIface> out;
  struct if_nameindex* names = ::if_nameindex();
  // When the system calls fail, the caller gets an empty list and no error; only an unreadable
  // store of extra addresses is reported as one.
  if (names == nullptr) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    ::if_freenameindex(names);
    return out;
  }
  // The name array ends with an entry whose index is 0.
  for (auto* n = names; n->if_index != 0; ++n) {
    NetIface ifc;
    ifc.Name = n->if_name;
    bool loop = false;
    // getifaddrs yields one entry per address, not per interface, so the whole list is scanned for
    // each name and the flags are ORed together.
    for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
      if (ifc.Name != e->ifa_name) continue;
      loop = loop || (e->ifa_flags & IFF_LOOPBACK);
      ifc.Up = ifc.Up || (e->ifa_flags & IFF_UP);
      // An entry may carry flags but no address, which is why the flags are read above this check.
      if (e->ifa_addr == nullptr) continue;
      int family = e->ifa_addr->sa_family;
      // The link-layer entry holds the hardware address, not an IP address, and must not reach the
      // address parsing below.
      if (family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
        std::string mac;
        for (int i = 0; i < ll->sll_halen; ++i) mac += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
        ifc.MAC = mac;
        continue;
      }
      auto a = base::FromSockaddr(e->ifa_addr);
      if (!a) continue;
      int bits = maskBits(e->ifa_netmask, family);
      if (bits < 0 || a->linkLocalUnicast()) continue;
      // Indexing adds an empty list for an interface without stored addresses, so none of its
      // addresses is managed.
      ifc.Addrs.push_back(netIP(a->text() + "/" + std::to_string(bits), stored[ifc.Name]));
    }
    if (loop || skippedIface(ifc.Name)) continue;
    markMain(ifc);
    out.push_back(std::move(ifc));
  }
  ::freeifaddrs(list);
  ::if_freenameindex(names);
  return out;
}

void registerNetActions() {
  Register("net.list", netListAction);
  registerNetExtraAction();
}

}  // namespace agent
