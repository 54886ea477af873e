// A site's archives with their manifests, newest first, and the local
// pruning that ends every backup.
#pragma once

#include <string>
#include <vector>

#include "hosting/hostagent/backup/backup_meta.h"
#include "hosting/hostagent/backup/retention.h"

namespace agent {
class Writer;
}

namespace hostagent {

// Every archive of the site's backup folder. The side file fills the
// manifest when it reads; name, domain and size always come from the
// archive itself, and without a recorded time its modification time counts.
std::vector<BackupMeta> backupList(const std::string& domain);

// Deletes the archives (and side files) that the retention does not keep;
// one log line per archive. Failures are passed over.
void pruneLocal(agent::Writer* log, const std::string& domain, const Retention& keep);

}  // namespace hostagent
