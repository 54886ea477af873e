// Where the kernel's and the system's files are read from. Tests point the
// root at a fixture tree; the default is the running system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stats {

struct Sources {
  std::string root;            // "" is the real system; otherwise a folder laid out like /
  std::string diskPath = "/";  // the file system whose size and use are reported

  bool real() const { return root.empty(); }
  // The place of an absolute system path ("/proc/stat") below the root.
  std::string file(std::string_view absolute) const { return root + std::string(absolute); }
  // The whole file, or its error.
  base::Result<std::string> read(std::string_view absolute) const;
  // The whole file, "" when it cannot be read: every source is best effort.
  std::string readOrEmpty(std::string_view absolute) const;
};

// Decimal numbers as the kernel writes them; anything else reads as 0, and
// so do NaN and infinities, which must never reach a chart or the JSON.
uint64_t ParseUint(std::string_view text);
double ParseFloat(std::string_view text);

}  // namespace stats
