// The compressed forms of a dump: a gzip stream unpacked as it is read, and
// the one .sql entry of a ZIP upload (whose directory needs the whole file,
// so only a spooled upload can be a ZIP).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "hosting/hostagent/db/import_stream.h"

namespace hostagent {

// The unpacked content of a gzip stream read from src (which must outlive
// it); "keine gültige .gz-Datei" when src does not start like one.
base::Result<std::unique_ptr<Reader>> gzipReader(Reader& src);

struct ZipEntry {
  std::unique_ptr<Reader> content;  // unpacked
  std::string name;
  int64_t size = 0;  // unpacked, as the archive's directory gives it
};

// The single entry ending in ".sql" of the ZIP file open at fd (not taken over).
base::Result<ZipEntry> zipSQLEntry(int fd);

}  // namespace hostagent
