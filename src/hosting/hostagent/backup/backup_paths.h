// Where a site's archives lie and how they are named. Every reader of
// archives (listing, restore, download, deletion, remote pruning) goes
// through isArchiveName, so a file of another site or a stray name in a
// backup folder is never taken for an archive.
#pragma once

#include <string>
#include <string_view>

namespace base {
class Time;
}

namespace hostagent {

// /var/backups/kovra; in test mode <PANEL_DATA or /var/lib/kovra>/backups.
std::string backupRoot();
// <backup root>/<domain>
std::string backupDir(const std::string& domain);
// <PANEL_WWW or /var/www>/<domain>
std::string siteFolder(const std::string& domain);

// <domain>-YYYYMMDD-HHMMSS.tar.gz in the server's local time of t.
std::string archiveName(const std::string& domain, const base::Time& t);
// Matches ^[a-z0-9.-]+-[0-9]{8}-[0-9]{6}\.tar\.gz$ and begins with "<domain>-".
bool isArchiveName(std::string_view domain, std::string_view name);
// The archive path without a trailing ".tar.gz", followed by ".json".
std::string sideFilePath(const std::string& archivePath);

}  // namespace hostagent
