#include "base/ip_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace base {
namespace {

// Ten zero bytes and two of 0xff, the head of ::ffff:0:0/96.
constexpr std::array<uint8_t, 12> kMappedHead{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string IPAddr::text() const {
  const auto& b = bytes;
  if (v4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (mapped()) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, bestLen = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and starting from 1 demands at
    // least two groups.
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  // 2001:db8:0:0:1:0:0:1 has two runs of length 2, at groups 2 and 5; the first wins. "2001:db8"
  // is followed by "::", i jumps past group 3, and the "1" gets no colon of its own because the
  // text already ends in one: "2001:db8::1:0:0:1".
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

bool IPAddr::mapped() const {
  return !v4 && std::equal(kMappedHead.begin(), kMappedHead.end(), bytes.begin());
}

IPAddr IPAddr::unmap() const {
  if (!mapped()) return *this;
  IPAddr out;
  out.v4 = true;
  std::copy(bytes.begin() + 12, bytes.end(), out.bytes.begin());
  return out;
}

bool IPAddr::loopback() const {
  IPAddr a = unmap();
  if (a.v4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool IPAddr::unspecified() const {
  return std::all_of(bytes.begin(), bytes.begin() + (v4 ? 4 : 16), [](uint8_t x) { return x == 0; });
}

bool IPAddr::multicast() const {
  IPAddr a = unmap();
  // The IPv4 mask accepts first bytes 224 to 239.
  return a.v4 ? (a.bytes[0] & 0xf0) == 0xe0 : a.bytes[0] == 0xff;
}

bool IPAddr::linkLocalUnicast() const {
  IPAddr a = unmap();
  // The mask 0xc0 compares two more bits, which makes fe80::/10: fe80 to febf.
  return a.v4 ? (a.bytes[0] == 169 && a.bytes[1] == 254) : (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80);
}

bool IPAddr::privateRange() const {
  IPAddr a = unmap();
  const auto& b = a.bytes;
  if (!a.v4) return (b[0] & 0xfe) == 0xfc;
  // For 172.16/12 the upper four bits of the second byte decide: 31 & 0xf0 is 16 and matches, 32
  // does not.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool IPAddr::globalUnicast() const {
  const bool broadcast = v4 && std::all_of(bytes.begin(), bytes.begin() + 4, [](uint8_t x) { return x == 0xff; });
  return !unspecified() && !loopback() && !linkLocalUnicast() && !multicast() && !broadcast;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // inet_pton wants a terminated string; nothing longer than its longest
  // form is an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IPAddr ip;
  // A colon alone picks the family; inet_pton then does the strict check.
  ip.v4 = s.find(':') == std::string::npos;
  if (::inet_pton(ip.v4 ? AF_INET : AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<IPAddr> FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IPAddr ip;
  if (sa->sa_family == AF_INET) {
    // sin_addr is already in network order, so the bytes are copied unswapped.
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    ip.v4 = true;
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  // Three digits at most keep bits from overflowing. "/0" is fine, "/08" is not.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  IPPrefix out;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    out.bits = out.bits * 10 + (c - '0');
  }
  auto addr = ParseIP(text.substr(0, slash));
  if (!addr || out.bits > (addr->v4 ? 32 : 128)) return std::nullopt;
  out.addr = *addr;
  return out;
}

}  // namespace base
