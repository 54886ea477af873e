/*
 * Keeps sets of names under a mutex, with NameClaim tying one claim to a scope.
 */
#include "hosting/hostweb/name_claims.h"

namespace hostweb {

bool NameClaims::claim(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  return names_.insert(name).second;
}

void NameClaims::release(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  names_.erase(name);
}

NameClaim::NameClaim(NameClaims& claims, std::string name)
    : claims_(claims), name_(std::move(name)), held_(claims_.claim(name_)) {}

NameClaim::~NameClaim() {
  // A claim that was refused must not release the name, which still belongs to the creation that
  // got it.
  if (held_) claims_.release(name_);
}

NameClaims& databaseNames() {
  static NameClaims claims;
  return claims;
}

NameClaims& accountLogins() {
  static NameClaims claims;
  return claims;
}

}  // namespace hostweb
