/*
 * Looks up the ids of the account vmail and makes the account when it is missing. ensureVmailUser
 * settles at installation whether there is a usable account; vmailIDs asks the user and group
 * databases anew on each call, so it also sees an account made since the last one.
 */
#include "hosting/hostagent/mail/vmail_user.h"

#include <grp.h>
#include <pwd.h>

#include <charconv>

#include "base/text.h"
#include "paths/paths.h"

namespace hostagent {

VmailIDs vmailIDs() {
  VmailIDs ids;
  if (paths::DryRun()) return ids;
  if (const struct passwd* pw = ::getpwnam("vmail")) {
    ids.uid = static_cast<int>(pw->pw_uid);
    ids.gid = static_cast<int>(pw->pw_gid);
  }
  // The group's own entry wins over the user's primary group: with primary group 100 and a group
  // vmail of 5000, gid becomes 5000.
  if (const struct group* gr = ::getgrnam("vmail")) ids.gid = static_cast<int>(gr->gr_gid);
  return ids;
}

std::optional<int> parseUID(std::string_view idOutput) {
  const std::string_view text = base::TrimSpace(idOutput);
  int uid = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // from_chars stops at the first character that is no digit, so the test of end turns "5000x"
  // away; a number beyond int sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || uid < 0) return std::nullopt;
  return uid;
}

base::Error ensureVmailUser(agent::Writer& log) {
  auto id = agent::Run(nullptr, {}, "id", {"-u", "vmail"});
  if (id.err) {
    auto made = agent::Run(&log, {}, "useradd",
                           {"--system", "--uid", std::to_string(kVmailID), "--user-group", "--home-dir", kVmailRoot,
                            "--shell", "/usr/sbin/nologin", "vmail"});
    return made.err;
  }
  if (paths::DryRun()) return {};
  const std::optional<int> uid = parseUID(id.value);
  // An empty optional is unequal to 0, so this matches only a uid that was read as 0.
  if (uid == 0) {
    return base::Error("der Benutzer vmail hat die uid 0 (root) – bitte vmail mit einer eigenen uid anlegen");
  }
  if (uid && *uid != kVmailID) {
    log.write("Benutzer vmail besteht schon mit der uid " + std::to_string(*uid) +
              "; die Konfiguration folgt dieser uid.\n");
  }
  return {};
}

}  // namespace hostagent
