/*
 * Encodes the manifest as JSON and writes it beside its archive, through a temporary name with a
 * random suffix so that two writers do not share one.
 */
#include "hosting/hostagent/backup/backup_meta.h"

#include "base/files.h"
#include "base/nofollow.h"
#include "hosting/hostagent/backup/backup_paths.h"

namespace hostagent {

std::string metaJSON(const BackupMeta& meta) {
  base::json::Writer w(1);
  base::json::Encode(w, meta);
  return w.take();
}

void writeMeta(const std::string& archivePath, const BackupMeta& meta) {
  const std::string side = sideFilePath(archivePath);
  (void)base::WriteFileAtomic(side, side + ".tmp-" + base::nofollow::RandomSuffix(), metaJSON(meta), 0600);
}

}  // namespace hostagent
