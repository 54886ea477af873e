// Names being created right now, one set per kind. A creation claims its
// name before the duplicate check and keeps it until the record is stored
// or the creation has failed, so two requests for one name never both reach
// the agent; the store's lock is not held across the agent call.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace hostweb {

class NameClaims {
 public:
  // False when another creation holds the name.
  bool claim(const std::string& name);
  void release(const std::string& name);

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

// One claimed name, given back when it goes out of scope.
class NameClaim {
 public:
  NameClaim(NameClaims& claims, std::string name);
  ~NameClaim();
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

  bool held() const { return held_; }

 private:
  NameClaims& claims_;
  std::string name_;
  bool held_;
};

// Database names, and logins of the extra FTP and SFTP accounts.
NameClaims& databaseNames();
NameClaims& accountLogins();

}  // namespace hostweb
