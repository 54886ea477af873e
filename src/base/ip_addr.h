// IP addresses as the panel compares, stores and shows them: parsed strictly
// from text or taken from the system's socket structures, written in the
// canonical form of RFC 5952, and sorted into the kinds of addresses the
// network pages, the firewall and the DNS check care about.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace base {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;

  // RFC 5952: lower-case hex, no leading zeros, the longest run of two or
  // more zero groups (the first of equal runs) as "::", IPv4-mapped in
  // dotted form; IPv4 dotted.
  std::string text() const;

  bool mapped() const;   // ::ffff:a.b.c.d
  IPAddr unmap() const;  // the IPv4 address of a mapped one, else itself
  // The kinds below judge a mapped address as the IPv4 address it carries,
  // except unspecified, which means 0.0.0.0 or :: only.
  bool loopback() const;
  bool unspecified() const;
  bool multicast() const;
  bool linkLocalUnicast() const;
  bool privateRange() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  // None of the above kinds nor the IPv4 broadcast address; private ranges
  // count as global unicast.
  bool globalUnicast() const;
};

// Dotted IPv4 (no leading zeros) or IPv6 (also with a dotted tail); no port,
// brackets, prefix or zone.
std::optional<IPAddr> ParseIP(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address; none for others.
std::optional<IPAddr> FromSockaddr(const sockaddr* sa);

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
};
// "<address>/<prefix>" with a decimal prefix up to 32 or 128.
std::optional<IPPrefix> ParsePrefix(std::string_view text);

}  // namespace base
