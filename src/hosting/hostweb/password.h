// Passwords the panel makes up for its users (database users, the SFTP
// access of a site):
// drawn from a cryptographic random source, every character equally likely.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostweb {

// 56 letters and digits without the look-alikes l, o, I, O, 0 and 1.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// 20 characters from OpenSSL's random source.
base::Result<std::string> genPassword();

// length characters over a source of random bytes (false when it fails),
// every character equally likely.
base::Result<std::string> drawPassword(size_t length, const std::function<bool(unsigned char*, size_t)>& randomBytes);

}  // namespace hostweb
