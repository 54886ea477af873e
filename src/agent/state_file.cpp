/*
 * Reads and replaces small files so that a caller can tell a missing file, which comes back as
 * nullopt, from an unreadable one, which comes back as an error.
 */
#include "agent/state_file.h"

#include <sys/types.h>

#include "base/files.h"

namespace agent {

base::Result<std::optional<std::string>> ReadStateFile(const std::string& path) {
  auto text = base::ReadFile(path);
  // Tested before the general error, because a missing file also sets err and would otherwise be
  // refused as unreadable.
  if (base::IsNotExist(text.err)) return std::optional<std::string>();
  if (text.err) {
    return base::Error(path + " kann nicht gelesen werden (" + text.err.text() +
                       ") – die Datei bleibt unverändert, bitte prüfen");
  }
  return std::optional<std::string>(std::move(text.value));
}

base::Error DamagedStateFile(const std::string& path, const std::string& why) {
  return base::Error(path + " ist beschädigt (" + why +
                     ") – die Datei bleibt unverändert; bitte prüfen oder aus einer Sicherung wiederherstellen");
}

base::Error WriteStateFile(const std::string& path, const std::string& content, mode_t mode) {
  (void)base::MkdirAll(base::Dir(path), 0755);  // a failure shows in the write
  return base::WriteFileAtomic(path, path + ".tmp-kovra", content, mode);
}

}  // namespace agent
