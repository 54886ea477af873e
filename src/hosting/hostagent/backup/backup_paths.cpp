/*
 * Derives the paths and names of backups from the domain and tells archives from other files by
 * name alone, without touching the disk.
 */
#include "hosting/hostagent/backup/backup_paths.h"

#include <re2/re2.h>

#include "base/times.h"
#include "paths/paths.h"

namespace hostagent {

std::string backupRoot() {
  if (!paths::DryRun()) return "/var/backups/kovra";
  return paths::Join(paths::Data(), "backups");
}

std::string backupDir(const std::string& domain) { return paths::Join(backupRoot(), domain); }

std::string siteFolder(const std::string& domain) { return paths::Join(paths::WWW(), domain); }

std::string archiveName(const std::string& domain, const base::Time& t) {
  return domain + "-" + t.Local().Format("%Y%m%d-%H%M%S") + ".tar.gz";
}

bool isArchiveName(std::string_view domain, std::string_view name) {
  static const RE2 pattern(R"(^[a-z0-9.-]+-[0-9]{8}-[0-9]{6}\.tar\.gz$)");
  // The length check comes first, so the index after the domain exists. For "example.org" a name
  // starting "example.org.net-" fails, as a dot follows the domain.
  if (name.size() <= domain.size() || name.substr(0, domain.size()) != domain || name[domain.size()] != '-') {
    return false;
  }
  return RE2::FullMatch(name, pattern);
}

// "a.tar.gz" gives "a.json", while a path without that ending just gains ".json": "a.tar" gives
// "a.tar.json".
std::string sideFilePath(const std::string& archivePath) {
  constexpr std::string_view suffix = ".tar.gz";
  std::string_view p = archivePath;
  if (p.size() >= suffix.size() && p.substr(p.size() - suffix.size()) == suffix) p.remove_suffix(suffix.size());
  return std::string(p) + ".json";
}

}  // namespace hostagent
