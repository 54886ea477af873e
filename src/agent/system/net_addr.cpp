#include "agent/system/net_addr.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/text.h"

namespace agent {
namespace {

constexpr std::array<uint8_t, 12> kMappedHead{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IPAddr::mapped() const { return !v4 && std::equal(kMappedHead.begin(), kMappedHead.end(), b.begin()); }

IPAddr IPAddr::unmap() const {
  if (!mapped()) return *this;
  IPAddr out;
  out.v4 = true;
  std::copy(b.begin() + 12, b.end(), out.b.begin());
  return out;
}

bool IPAddr::loopback() const {
  IPAddr a = unmap();
  if (a.v4) return a.b[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.b[i] != 0) return false;
  }
  return a.b[15] == 1;
}

bool IPAddr::unspecified() const {
  if (v4) return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

bool IPAddr::multicast() const {
  IPAddr a = unmap();
  return a.v4 ? (a.b[0] & 0xf0) == 0xe0 : a.b[0] == 0xff;
}

bool IPAddr::linkLocalUnicast() const {
  IPAddr a = unmap();
  return a.v4 ? (a.b[0] == 169 && a.b[1] == 254) : (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80);
}

bool IPAddr::privateRange() const {
  IPAddr a = unmap();
  if (!a.v4) return (a.b[0] & 0xfe) == 0xfc;
  return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xf0) == 16) || (a.b[0] == 192 && a.b[1] == 168);
}

bool ParseIP(const std::string& text, IPAddr& out) {
  out = IPAddr();
  if (text.find(':') == std::string::npos) {
    out.v4 = true;
    return ::inet_pton(AF_INET, text.c_str(), out.b.data()) == 1;
  }
  return ::inet_pton(AF_INET6, text.c_str(), out.b.data()) == 1;
}

std::string FormatIP(const IPAddr& a) {
  if (a.v4) return fmt::format("{}.{}.{}.{}", a.b[0], a.b[1], a.b[2], a.b[3]);
  if (a.mapped()) return fmt::format("::ffff:{}.{}.{}.{}", a.b[12], a.b[13], a.b[14], a.b[15]);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a.b[2 * i] << 8 | a.b[2 * i + 1]);
  int best = -1, bestLen = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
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

bool ParsePrefix(const std::string& text, IPAddr& addr, int& bits) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
  bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (!ParseIP(text.substr(0, slash), addr)) return false;
  return bits <= (addr.v4 ? 32 : 128);
}

base::Result<std::string> NormalizeCIDR(const std::string& input) {
  std::string text(base::TrimSpace(input));
  if (text.find('/') == std::string::npos) {
    IPAddr a;
    if (!ParseIP(text, a)) return base::Error(base::Quote(text) + " ist keine IP-Adresse");
    // A mapped address names an IPv4 host; as an IPv6 /32 it would be refused.
    a = a.unmap();
    text = FormatIP(a) + (a.v4 ? "/32" : "/128");
  }
  IPAddr addr;
  int bits = 0;
  if (!ParsePrefix(text, addr, bits)) return base::Error(base::Quote(text) + " ist keine gültige Adresse mit Präfix");
  if (addr.loopback() || addr.unspecified() || addr.multicast() || addr.linkLocalUnicast() ||
      (addr.v4 && bits < 8) || (!addr.v4 && bits < 48)) {
    return base::Error(text + " kann nicht als Adresse verwendet werden");
  }
  return FormatIP(addr) + "/" + std::to_string(bits);
}

}  // namespace agent
