/*
 * Turns an address typed by the administrator into one uniform address/prefix text or a German
 * error. A bare address first gets the full-length prefix, then both forms pass the same parsing
 * and checks, so callers can compare results as plain strings.
 */
#include "agent/system/net_addr.h"

#include "base/ip_addr.h"
#include "base/text.h"

namespace agent {

base::Result<std::string> NormalizeCIDR(const std::string& input) {
  std::string text(base::TrimSpace(input));
  if (text.find('/') == std::string::npos) {
    auto a = base::ParseIP(text);
    if (!a) return base::Error(base::Quote(text) + " ist keine IP-Adresse");
    // A mapped address names an IPv4 host; as an IPv6 /32 it would be refused.
    const base::IPAddr host = a->unmap();
    text = host.text() + (host.v4 ? "/32" : "/128");
  }
  auto prefix = base::ParsePrefix(text);
  if (!prefix) return base::Error(base::Quote(text) + " ist keine gültige Adresse mit Präfix");
  const base::IPAddr& addr = prefix->addr;
  const int bits = prefix->bits;
  if (addr.loopback() || addr.unspecified() || addr.multicast() || addr.linkLocalUnicast() ||
      (addr.v4 && bits < 8) || (!addr.v4 && bits < 48)) {
    return base::Error(text + " kann nicht als Adresse verwendet werden");
  }
  return addr.text() + "/" + std::to_string(bits);
}

}  // namespace agent
