#include "hosting/hostagent/sites/site_ids.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace hostagent {
namespace {

// The buffer grows while the entry does not fit (a group with many
// members), up to a bound no real entry reaches.
constexpr size_t kFirstBuffer = 4096, kLastBuffer = 1 << 20;

}  // namespace

std::optional<Ids> lookupUser(const std::string& name, std::string* home) {
  for (size_t size = kFirstBuffer; size <= kLastBuffer; size *= 2) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || !found) return std::nullopt;
    if (home) *home = found->pw_dir;
    return Ids{found->pw_uid, found->pw_gid};
  }
  return std::nullopt;
}

std::optional<gid_t> lookupGroup(const std::string& name) {
  for (size_t size = kFirstBuffer; size <= kLastBuffer; size *= 2) {
    std::vector<char> buf(size);
    struct group gr;
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || !found) return std::nullopt;
    return found->gr_gid;
  }
  return std::nullopt;
}

}  // namespace hostagent
