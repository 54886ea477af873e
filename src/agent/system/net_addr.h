// IP addresses with prefix as the network pages and the firewall take them:
// parsed strictly, written in the canonical form of RFC 5952.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace agent {

struct IPAddr {
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes
  bool v4 = false;

  bool mapped() const;   // ::ffff:a.b.c.d
  IPAddr unmap() const;  // the IPv4 address of a mapped one, else itself
  bool loopback() const;
  bool unspecified() const;
  bool multicast() const;
  bool linkLocalUnicast() const;
  bool privateRange() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
};

// Dotted IPv4 (no leading zeros) or IPv6 (also with a dotted tail); no zones.
bool ParseIP(const std::string& text, IPAddr& out);
// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more
// zero groups (the first of equal runs) as "::", IPv4-mapped in dotted form.
std::string FormatIP(const IPAddr& a);
// "<address>/<prefix>" with a decimal prefix up to 32 or 128.
bool ParsePrefix(const std::string& text, IPAddr& addr, int& bits);

// The normalised "<address>/<prefix>" of an address the administrator gave,
// or the German reason it cannot be used.
base::Result<std::string> NormalizeCIDR(const std::string& text);

}  // namespace agent
