/*
 * Draws passwords from one fixed alphabet, with the random source either given by the caller or
 * built in.
 */
#include "hosting/hostweb/password.h"

#include "base/random_text.h"

namespace hostweb {

base::Result<std::string> drawPassword(size_t length, const std::function<bool(unsigned char*, size_t)>& randomBytes) {
  return base::DrawText(kPasswordAlphabet, length, randomBytes);
}

// Twenty draws from 56 characters give about 116 bits.
base::Result<std::string> genPassword() { return base::RandomText(kPasswordAlphabet, 20); }

}  // namespace hostweb
