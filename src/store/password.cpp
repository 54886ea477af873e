/*
 * Derives, stores and checks password hashes for the users of the document. SetPassword and
 * VerifyPassword share hashPassword: the first uses a new random salt and kIterations, the second
 * the salt and count stored with the user, so hashes made with another count still verify.
 */
#include "store/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/text.h"

namespace store {

base::Result<std::string> hashPassword(const std::string& password, const std::string& salt, int64_t iterations) {
  // The count may come from a stored user; the upper bound limits the work and keeps the cast to
  // int within range.
  if (iterations <= 0 || iterations > 100000000) return base::Error("ungültige Iterationszahl");
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), sizeof key, key) != 1) {
    return base::Error("Schlüsselableitung fehlgeschlagen");
  }
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // Only the length can end the comparison early; CRYPTO_memcmp takes the same time wherever the
  // bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool VerifyPassword(const User& user, const std::string& password) {
  std::string salt;
  if (!base::Base64Decode(user.Salt, salt)) return false;
  auto derived = hashPassword(password, salt, user.Iter);
  if (derived.err) return false;
  return ConstantTimeEqual(derived.value, user.Hash);
}

void DummyDerivation(const std::string& password) {
  static const std::string fixedSalt = "kovra-dummy-salt";  // 16 bytes, result unused
  (void)hashPassword(password, fixedSalt, kIterations);
}

base::Error Data::SetPassword(const std::string& name, const std::string& role, const std::string& password) {
  unsigned char saltBytes[16];
  if (RAND_bytes(saltBytes, sizeof saltBytes) != 1) return base::Error("Zufallsquelle nicht verfügbar");
  std::string salt(reinterpret_cast<const char*>(saltBytes), sizeof saltBytes);
  auto hash = hashPassword(password, salt, kIterations);
  if (hash.err) return hash.err;
  // The random bytes and the derivation come first, so an error return leaves Users as it was. An
  // existing user keeps the old role; the parameter counts only for a new one.
  for (auto& u : Users) {
    if (u.Name == name) {
      u.Hash = hash.value;
      u.Salt = base::Base64Encode(salt);
      u.Iter = kIterations;
      return {};
    }
  }
  User u;
  u.Name = name;
  u.Role = role;
  u.Hash = hash.value;
  u.Salt = base::Base64Encode(salt);
  u.Iter = kIterations;
  u.Created = base::Time::Now();
  Users.push_back(std::move(u));
  return {};
}

User* Data::CheckPassword(const std::string& name, const std::string& password) {
  for (auto& u : Users) {
    // The pointer goes into Users, so adding a user may invalidate it.
    if (u.Name == name) return VerifyPassword(u, password) ? &u : nullptr;
  }
  DummyDerivation(password);
  return nullptr;
}

}  // namespace store
