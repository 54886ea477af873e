/*
 * Keeps the list of logins vsftpd lets in: setFTPUser reads the file, has allowListWith compute
 * the new text without touching the disk, writes it back and asks vsftpd to reload.
 */
#include "hosting/hostagent/ftp/ftp_users.h"

#include <mutex>
#include <set>

#include "agent/runner.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/text.h"
#include "hosting/hostagent/ftp/ftp_status.h"
#include "paths/paths.h"

namespace hostagent {

std::string allowListWith(std::string_view text, const std::string& login, bool on) {
  // The set brings order and uniqueness: "b\n a\nb" with c switched on becomes "a\nb\nc\n".
  std::set<std::string> names;
  for (const auto& line : base::Split(text, "\n")) {
    std::string name(base::TrimSpace(line));
    if (!name.empty()) names.insert(std::move(name));
  }
  if (on) {
    names.insert(login);
  } else {
    names.erase(login);
  }
  std::string out;
  for (const auto& name : names) out += name + "\n";
  return out.empty() ? "\n" : out;
}

base::Error setFTPUser(const std::string& login, bool on) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string file = ftpUsersFile();
  auto old = base::ReadFile(file);
  // A missing file counts as an empty list, so the first login switched on creates it.
  const std::string text = allowListWith(old.err ? "" : old.value, login, on);
  if (paths::DryRun()) {
    if (base::Error e = base::MkdirAll(base::Dir(file), 0755)) return e;
    return base::WriteFileAtomic(file, file + ".tmp-" + base::ProgramName, text, 0644);
  }
  if (base::Error e = agent::WriteFile(file, text, 0644)) return e;
  (void)agent::Run(nullptr, {}, "systemctl", {"reload-or-restart", "vsftpd"});
  return {};
}

}  // namespace hostagent
