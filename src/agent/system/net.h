// The server's network interfaces and the extra addresses the administrator
// booked with the provider: listed, applied with ip and kept for the boot
// (a systemd-networkd drop-in, or one oneshot unit where networkd does not
// manage the interface).
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace agent {

struct NetIP {
  std::string CIDR;
  bool V6 = false;
  std::string Scope;  // "privat" or "öffentlich"
  bool Managed = false;
  bool Main = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("cidr", &NetIP::CIDR), json::field("v6", &NetIP::V6),
                      json::field("scope", &NetIP::Scope), json::field("managed", &NetIP::Managed),
                      json::field("main", &NetIP::Main)};
  }
};

struct NetIface {
  std::string Name;
  std::string MAC;
  bool Up = false;
  std::vector<NetIP> Addrs;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &NetIface::Name), json::field("mac", &NetIface::MAC),
                      json::field("up", &NetIface::Up), json::field("addrs", &NetIface::Addrs)};
  }
};

// Interface name -> its extra addresses in stored order.
using ExtraIPs = std::map<std::string, std::vector<std::string>>;

std::string extraIPsFile();
// Empty when the file is missing; a file that cannot be read or decoded is
// refused (and kept), never taken for empty.
base::Result<ExtraIPs> loadExtraIPs();
// One blank per level, no line break at the end.
std::string extraIPsText(const ExtraIPs& ips);

bool validIface(const std::string& name);

// Where the boot configuration lives; tests point root at a folder of their own.
struct NetRoots {
  std::string root;  // prefixed to /run, /etc and /lib
};

// Fails only when the stored extra addresses cannot be read.
base::Result<std::vector<NetIface>> netList();
// The address as it stands on the interface, built from the system's view.
NetIP netIP(const std::string& cidr, const std::vector<std::string>& managed);
// The base name of the .network file whose Name= names iface exactly; "" when none.
std::string networkdFile(const std::string& iface, const NetRoots& roots = {});
base::Error applyExtraIPs(const ExtraIPs& oldState, const ExtraIPs& newState, const NetRoots& roots = {});

// Registers net.list and net.extra.
void registerNetActions();
void registerNetExtraAction();

}  // namespace agent
