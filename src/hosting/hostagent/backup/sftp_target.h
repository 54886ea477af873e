// The second storage place of backups: one SFTP server, reached with the
// agent's own key pair through OpenSSH's sftp in batch mode, where each
// site's copies lie in a folder of their own and are pruned like the local
// archives.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hosting/hostagent/backup/retention.h"

namespace agent {
class Writer;
}

namespace hostagent {

struct BackupTarget {
  std::string type;  // "" local only, "sftp"
  std::string host;
  int port = 0;  // 0 means 22
  std::string user;
  std::string path;  // "" = the login folder
  int keep = 0;      // copies per site on the server; below 1: the local rule

  // Checks and normalises in place (port 0 to 22, the path trimmed of
  // blanks and trailing slashes).
  base::Error validate();

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using T = BackupTarget;
    return std::tuple{json::field("type", &T::type), json::field("host", &T::host), json::field("port", &T::port),
                      json::field("user", &T::user), json::field("path", &T::path), json::field("keep", &T::keep)};
  }
};

// <backup root>/.ssh/id_ed25519 and the known-hosts file beside it.
std::string sshKeyPath();
std::string knownHostsPath();
// Makes the key pair when it is missing; the public key line.
base::Result<std::string> ensureSSHKey();
// The options of every sftp call: key, port, batch mode, host keys
// accepted on first contact and checked afterwards, a connect time-out.
std::vector<std::string> sshArgs(const BackupTarget& target);
// Runs one batch script; output and error ("SFTP: " and the last lines).
base::Result<std::string> sftpBatch(const std::string& script, const BackupTarget& target);

// The last n lines of text joined with " / ".
std::string lastLines(std::string_view text, size_t n);

// Copies the archive into <path>/<domain> on the server and prunes the
// site's copies there by the target's keep (or the local rule).
base::Error uploadRemote(agent::Writer* log, const std::string& domain, const std::string& archivePath,
                         const BackupTarget& target, const Retention& local);

}  // namespace hostagent
