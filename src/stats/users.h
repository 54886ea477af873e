// User names for uids, from a passwd file, cached and shared by all callers.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

namespace stats {

class UserNames {
 public:
  explicit UserNames(std::string passwdPath);

  // The name of the uid (given as text), or the uid text itself when the
  // file names no such user. A miss looks at the file again when it changed
  // since it was read, so users created while the panel runs (every new
  // site has one) get their names.
  std::string Name(const std::string& uid);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  void reloadIfChanged();

  std::mutex mu_;
  const std::string path_;
  Stamp read_;
  std::map<std::string, std::string> names_;
};

// /etc/passwd of the running system.
UserNames& SystemUsers();

}  // namespace stats
