/*
 * Sets a login's password from the command line by writing straight to the store. The request is
 * checked first; then, under root, an active service is stopped, the store is locked and updated,
 * its files are handed to the service account, and the service is started again. Wrong usage is
 * only flagged in the outcome, and the caller prints the help.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "base/identity.h"
#include "base/process.h"
#include "cli/cli.h"
#include "paths/paths.h"
#include "store/lock.h"
#include "store/store.h"

namespace cli {
namespace {

// The length counts bytes, so an umlaut in UTF-8 uses two of the 32.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  return name.find_first_of(" \t:/") == std::string::npos;
}

bool systemctl(const std::vector<std::string>& args) {
  return base::RunProcess("systemctl", args).failure.empty();
}

// The store step itself: lock, open, update, hand the file to the service user.
base::Error writePassword(const std::string& name, const std::string& password, bool root) {
  const std::string dataDir = paths::Data();
  auto lock = store::LockStore(dataDir, false);
  if (lock.err) return lock.err;
  auto opened = store::Store::Open(dataDir);
  if (opened.err) return opened.err;
  auto& st = *opened.value;
  if (base::Error e = st.Update([&](store::Data& d) -> base::Error {
        if (base::Error err = d.SetPassword(name, "admin", password)) return err;
        d.Log("system", "Passwort für " + name + " über die Kommandozeile gesetzt");
        return {};
      })) {
    return e;
  }
  if (root) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(base::ProgramName, &pw, buf, sizeof buf, &found) == 0 && found) {
      (void)::chown(st.path().c_str(), pw.pw_uid, pw.pw_gid);
      (void)::chown(lock.value.path().c_str(), pw.pw_uid, pw.pw_gid);
    }
  }
  return {};
}

}  // namespace

AdminOutcome admin(const Args& args) {
  if (args.size() < 2 || args[0] != "passwd") return {{}, true};
  const std::string& name = args[1];
  if (!validName(name)) return {base::Error("ungültiger Benutzername"), false};
  const bool generated = args.size() < 3;
  const std::string password = generated ? randomPassword() : args[2];
  // A generated password has 16 characters and passes; this limit, counted in bytes, concerns a
  // given one.
  if (password.size() < 10) return {base::Error("Passwort muss mindestens 10 Zeichen haben"), false};

  const bool root = ::geteuid() == 0;
  bool stopped = false;
  if (root && systemctl({"is-active", "--quiet", base::ProgramName})) {
    (void)systemctl({"stop", base::ProgramName});
    stopped = true;
  }
  base::Error err = writePassword(name, password, root);
  // Comes before the check of err, so a failed write also reaches the restart.
  if (stopped) (void)systemctl({"start", base::ProgramName});
  if (err) return {err, false};

  std::printf("Benutzer: %s\n", name.c_str());
  // Reached only after the write succeeded; a password given as an argument is not echoed.
  if (generated) std::printf("Passwort: %s\n", password.c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace cli
