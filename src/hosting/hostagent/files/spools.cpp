/*
 * Opens the spool folders below the data directory, hands files in them to the panel's user, and
 * makes and checks the random tokens. openSpool() goes from the data directory to the folder by
 * descriptor and changes the owner on that descriptor, so a path swapped meanwhile has no effect.
 * panelUser() is looked up afresh on each use; nothing is cached.
 */
#include "hosting/hostagent/files/spools.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/identity.h"
#include "base/text.h"
#include "paths/paths.h"

namespace hostagent {

namespace nf = base::nofollow;

std::string fmDir(const std::string& name) { return paths::Join(paths::Data(), name); }

std::optional<PanelIDs> panelUser() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(base::ProgramName, &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
  return PanelIDs{pw.pw_uid, pw.pw_gid};
}

void panelOwn(int fd) {
  const auto ids = panelUser();
  if (!ids || fd < 0) return;
  // AT_EMPTY_PATH also serves descriptors opened with O_PATH.
  (void)::fchownat(fd, "", ids->uid, ids->gid, AT_EMPTY_PATH);
}

void panelOwn(const std::string& path) {
  // O_PATH with O_NOFOLLOW opens a link itself instead of its target, so the type check and the
  // change of owner concern the same object.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)) panelOwn(fd);
  ::close(fd);
}

base::Result<nf::Dir> openSpool(const std::string& name, bool create) {
  // The data directory is root's; only the spool folder below it is the
  // panel user's, so that one is opened without following any link.
  auto data = nf::OpenTrusted(paths::Data(), create);
  if (data.err) return data.err;
  if (create) {
    // EEXIST is accepted whatever holds the name; OpenBelow then decides whether it can be used as
    // the folder.
    if (::mkdirat(data.value.fd(), name.c_str(), 0750) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir", fmDir(name), errno);
    }
  }
  auto dir = nf::OpenBelow(data.value, name);
  if (dir.err) return dir.err;
  if (create) panelOwn(dir.value.fd());
  return dir;
}

bool trustedSpoolOwner(uid_t owner) {
  if (owner == 0 || owner == ::getuid()) return true;
  const auto ids = panelUser();
  return ids && ids->uid == owner;
}

std::string spoolToken() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // a guessable name would let others take the file
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Upper-case digits fail too, and a slash or dot can never be part of an accepted token.
bool validToken(std::string_view token) {
  if (token.size() != 24) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace hostagent
