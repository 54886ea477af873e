/*
 * Turns a mailbox password into a salted hash: HashMailPassword draws a random salt and leaves the
 * rest to hashMailPasswordWithSalt, which gives the same text for the same password and salt.
 */
#include "hosting/hostweb/mail/mail_password.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "base/text.h"

namespace hostweb {

std::string hashMailPasswordWithSalt(std::string_view password, std::string_view salt) {
  std::string input(password);
  input.append(salt);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha512(), nullptr);
  std::string raw(reinterpret_cast<const char*>(digest), len);
  // A later check needs the salt to repeat the hash, so it follows the 64 digest bytes: 80 bytes
  // with a 16-byte salt.
  raw.append(salt);
  return "{SSHA512}" + base::Base64Encode(raw);
}

std::string HashMailPassword(std::string_view password) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) std::abort();  // a guessable salt would be worse than none
  return hashMailPasswordWithSalt(password, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
}

}  // namespace hostweb
