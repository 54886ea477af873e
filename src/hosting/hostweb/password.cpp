#include "hosting/hostweb/password.h"

#include <openssl/rand.h>

namespace hostweb {

base::Result<std::string> drawPassword(size_t length, const std::function<bool(unsigned char*, size_t)>& randomBytes) {
  constexpr size_t kSize = kPasswordAlphabet.size();
  constexpr unsigned kLimit = 256 / kSize * kSize;  // 224: each character four times
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    if (!randomBytes(buf, sizeof buf)) return base::Error("Zufallsquelle nicht verfügbar");
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kPasswordAlphabet[b % kSize]);
      if (out.size() == length) break;
    }
  }
  return out;
}

base::Result<std::string> genPassword() {
  return drawPassword(20, [](unsigned char* buf, size_t n) { return RAND_bytes(buf, static_cast<int>(n)) == 1; });
}

}  // namespace hostweb
