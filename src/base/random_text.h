// Texts drawn from a cryptographic random source, every character of the
// alphabet equally likely (passwords, secrets, temporary names).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Fills the buffer with random bytes; false when the source fails.
using RandomBytes = std::function<bool(unsigned char*, size_t)>;

// length characters of alphabet (at most 256 of them) over the source.
// Bytes from the largest multiple of the alphabet's size upwards are
// dropped, so that no character comes up more often than another.
Result<std::string> DrawText(std::string_view alphabet, size_t length, const RandomBytes& randomBytes);

// The same over OpenSSL's random source.
Result<std::string> RandomText(std::string_view alphabet, size_t length);

}  // namespace base
