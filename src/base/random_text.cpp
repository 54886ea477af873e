/*
 * Turns random bytes into text by skipping those that would favour some characters; RandomText is
 * DrawText fed by OpenSSL's generator.
 */
#include "base/random_text.h"

#include <openssl/rand.h>

namespace base {

Result<std::string> DrawText(std::string_view alphabet, size_t length, const RandomBytes& randomBytes) {
  const size_t size = alphabet.size();
  if (size == 0 || size > 256) return Error("ungültiges Alphabet");
  // For 62 characters the limit is 256 / 62 * 62 = 248, so bytes 248 to 255 are skipped; 256
  // characters use every byte.
  const unsigned limit = static_cast<unsigned>(256 / size * size);
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    if (!randomBytes(buf, sizeof buf)) return Error("Zufallsquelle nicht verfügbar");
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % size]);
      if (out.size() == length) break;
    }
  }
  return out;
}

Result<std::string> RandomText(std::string_view alphabet, size_t length) {
  return DrawText(alphabet, length,
                  [](unsigned char* buf, size_t n) { return RAND_bytes(buf, static_cast<int>(n)) == 1; });
}

}  // namespace base
