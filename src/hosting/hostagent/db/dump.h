// The safety dump taken before a database is dropped: one gzip-compressed
// SQL file per deletion in db-archive of the data directory, kept until an
// administrator removes it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace hostagent {

// <data>/db-archive
std::string dbArchiveDir();

// Dumps the database into <data>/db-archive/<name>-YYYYMMDD-HHMMSS.sql.gz
// and returns that path. Succeeds only when the dump program ended well and
// the compressed file is complete on disk; on any failure no file is left.
// A dump still running after limit is stopped and fails.
base::Result<std::string> dump(const std::string& name, std::chrono::milliseconds limit);

}  // namespace hostagent
