// The server's own addresses, against which the DNS check judges what a
// name resolves to.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace hostweb {

// The global unicast addresses of the machine's interfaces (private ones
// included), the valid entries of PANEL_PUBLIC_IPS, and, when neither named
// a public IPv4 address, the public IPv4 address an outside service sees;
// sorted as texts.
std::vector<std::string> serverIPs();

// serverIPs with its three sources handed in. publicIPv4 is asked only when
// publicList is empty and no interface address is a public IPv4 address.
std::vector<std::string> collectServerIPs(const std::vector<base::IPAddr>& interfaceAddresses,
                                          std::string_view publicList,
                                          const std::function<std::string()>& publicIPv4);

// Every address on every interface of the machine.
std::vector<base::IPAddr> interfaceAddresses();

}  // namespace hostweb
