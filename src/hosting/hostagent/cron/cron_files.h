// What a site's job list becomes on the server: one system cron file for the
// site and one wrapper script per job, root's and readable by the site's
// group alone, which cron runs as the site's user inside the site folder,
// with the site's PHP version first on the search path, limited to an hour,
// its output appended to the job's log.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "hosting/hostagent/cron/cron_job.h"

namespace hostagent {

// The site name with "." and "-" turned into "_" (cron reads no file whose
// name has a dot).
std::string domainKey(const std::string& domain);
std::string cronDir();                                                // <opt>/cron
std::string cronScript(const std::string& domain, const std::string& id);  // <cronDir>/<key>--<id>.sh
std::string cronLog(const std::string& domain, const std::string& id);     // <site>/logs/cron-<id>.log
std::string cronFile(const std::string& domain);                      // /etc/cron.d/kovra-<key>
std::string phpBinDir(const std::string& version);                    // <opt>/php/<version>
// A script's mode; it belongs to root and the site's group.
inline constexpr mode_t kCronScriptMode = 0750;

// <phpBinDir>/php as a link to /usr/bin/php<version>; best effort.
void ensurePHPBin(const std::string& version);

// The shell command of a job (its Site filled in).
std::string cronCommand(const std::string& php, const CronJob& job);
// The wrapper script of a job.
std::string scriptBody(const std::string& domain, const std::string& php, const CronJob& job);
// The site's cron file for a non-empty list.
std::string cronFileText(const std::string& domain, const std::vector<CronJob>& jobs);

// The site's logs/ and tmp/ folders, made when missing.
base::Error ensureLogDir(const std::string& domain);

// Writes the site's cron file and scripts from its complete list; an empty
// list removes them all. Nothing is written unless every job is valid.
base::Error applyCron(const std::string& domain, const std::string& php, std::vector<CronJob> jobs);

}  // namespace hostagent
