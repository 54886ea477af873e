// Single parts of an archive for download: the folder part as a tar.gz of
// the site folder's contents, or one database dump gzip-compressed.
#pragma once

#include <string>

#include "base/error.h"

namespace hostagent {

// part: "files" or "db:<name>". Reads the archive from in, writes to out.
base::Error extractPart(int in, int out, const std::string& part);

}  // namespace hostagent
