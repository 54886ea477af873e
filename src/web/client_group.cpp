/*
 * Reduces an address text to the key under which its client is counted.
 */
#include "web/client_group.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace web {

std::string ClientGroup(std::string_view ip) {
  std::string host(ip.substr(0, ip.find('%')));  // a zone names the interface, not the client
  char text[INET6_ADDRSTRLEN] = "";
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    // Must precede the /64 cut: mapped addresses all begin with eight zero bytes and would fall
    // into one group, ::/64.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
      return text;
    }
    in6_addr prefix{};
    std::memcpy(prefix.s6_addr, a6.s6_addr, 8);
    ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
    return std::string(text) + "/64";
  }
  return std::string(ip);
}

}  // namespace web
