/*
 * Joins the build's product name, version and level into one line.
 */
#include "base/version_line.h"

#include "base/build_identity.h"

namespace base {

std::string VersionLine() {
  return std::string(ProductName) + " " + BuildVersion + " (Stand " + BuildLevel + ")";
}

}  // namespace base
