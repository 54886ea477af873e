// Login password hashes: PBKDF2-HMAC-SHA-256, 32-byte key, 16-byte salt.
#pragma once

#include <string>

#include "base/error.h"
#include "store/records.h"

namespace store {

inline constexpr int kIterations = 210000;

// The base64 of the derived key.
base::Result<std::string> hashPassword(const std::string& password, const std::string& salt, int64_t iterations);

// Checks a password against a stored user; the derivation runs without any
// lock so callers may copy the user out of the store first.
bool VerifyPassword(const User& user, const std::string& password);
// Spends the time of one derivation, so that an unknown name costs as much as
// a wrong password.
void DummyDerivation(const std::string& password);

bool ConstantTimeEqual(const std::string& a, const std::string& b);

}  // namespace store
