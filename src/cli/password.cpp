#include <openssl/rand.h>

#include "base/text.h"
#include "cli/cli.h"

namespace cli {

std::string randomPassword() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no random source: nothing safe to do
  std::string pw = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), false);
  for (char& c : pw) {
    if (c == '+') c = 'x';
    if (c == '/') c = 'y';
  }
  return pw;
}

}  // namespace cli
