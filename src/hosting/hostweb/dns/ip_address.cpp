/*
 * Converts IP addresses between text, socket structures and a byte array in network order, and
 * classifies them by their leading bytes. The v4 flag decides how the array is read: four bytes or
 * all sixteen.
 */
#include "hosting/hostweb/dns/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace hostweb {

std::string IPAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return "";
  return buf;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton wants a terminated string and takes only the bare forms.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IPAddress> FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IPAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The socket structure already holds network byte order, so bytes[0] is the first octet, as
    // the range checks expect.
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    ip.v4 = true;
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsGlobalUnicast(const IPAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;          // unspecified
    if (b[0] == 127) return false;                                                // loopback
    if (b[0] == 169 && b[1] == 254) return false;                                 // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;                                 // multicast
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
    return true;
  }
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return false;  // ::
  if (std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1) return false;  // ::1
  if (b[0] == 0xff) return false;                                                       // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                              // fe80::/10
  return true;
}

bool IsPrivate(const IPAddress& ip) {
  const auto& b = ip.bytes;
  // For 172.16/12 the mask drops the low four bits: 31 & 0xf0 is 16 and matches, 32 & 0xf0 is 32
  // and does not.
  if (ip.v4) return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  // Clearing the lowest bit lets both 0xfc and 0xfd match.
  return (b[0] & 0xfe) == 0xfc;
}

}  // namespace hostweb
