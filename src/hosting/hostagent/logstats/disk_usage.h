// How much a site takes on disk, measured without following links.
#pragma once

#include <cstdint>
#include <string>

#include "hosting/hostagent/logstats/stats_records.h"

namespace hostagent {

// The regular files below the site's public, logs and tmp folders: their
// sizes per folder and their number; unreadable entries and missing folders
// count nothing.
Usage measureUsage(const std::string& domain);

// Bytes of the regular files below the folder open as dirFd, by the same
// walk; dirFd stays open.
int64_t treeBytes(int dirFd);

}  // namespace hostagent
