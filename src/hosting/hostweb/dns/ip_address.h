// IP addresses as the DNS check compares them: parsed from text or from the
// system's socket structures, written in one canonical text form (dotted
// IPv4, RFC 5952 IPv6), and sorted into the kinds the check cares about.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostweb {

struct IPAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  // "192.0.2.1" or "2001:db8::1".
  std::string text() const;
};

// A bare IPv4 or IPv6 address (no port, brackets, prefix or zone).
std::optional<IPAddress> ParseIP(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address; none for others.
std::optional<IPAddress> FromSockaddr(const sockaddr* sa);

// Not loopback, link-local, multicast, unspecified or the IPv4 broadcast
// address. Private ranges count as global unicast.
bool IsGlobalUnicast(const IPAddress& ip);
// 10/8, 172.16/12, 192.168/16 and unique-local fc00::/7.
bool IsPrivate(const IPAddress& ip);

}  // namespace hostweb
