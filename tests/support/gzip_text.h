// The decompressed content of a gzip file, for tests that check what the
// agent compressed.
#pragma once

#include <string>

namespace testenv {

// "<unreadable: …>" or "<broken stream>" when the file is no complete gzip stream.
std::string GunzipFile(const std::string& path);

}  // namespace testenv
