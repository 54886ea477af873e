// One site's backup: its folder, its databases as SQL dumps and the
// manifest in one gzip-compressed tar archive, with the side file beside
// it, the copy to the SFTP target and the pruning of older archives.
#pragma once

#include <string>
#include <optional>
#include <vector>

#include "base/error.h"
#include "hosting/hostagent/backup/backup_meta.h"
#include "hosting/hostagent/backup/retention.h"
#include "hosting/hostagent/backup/sftp_target.h"

namespace agent {
class Writer;
}

namespace hostagent {

// Whether a top-level entry of the site folder is backed up: never "tmp",
// restore staging folders or previous states set aside by a restore, and
// "logs" only when asked.
bool backupEntry(const std::string& name, bool logs);

// Database names that are dumped and restored.
bool backupDBName(const std::string& name);

// The SQL dump of one database into a new file (mode 0600).
base::Error dumpTo(const std::string& database, const std::string& path);

struct BackupOptions {
  Retention retention;  // local
  BackupTarget target;  // validated
  std::string kind;     // "automatisch" or "manuell"
};

// On success and on a failed copy to the target the manifest; on a failed
// copy together with the error.
base::Result<BackupMeta> backupCreate(agent::Writer* log, const std::string& domain, bool files,
                                      const std::optional<std::vector<std::string>>& dbs, bool logs,
                                      const BackupOptions& options);

}  // namespace hostagent
