// Build identity. ProductName, ProgramName, BuildVersion and BuildLevel are
// fixed at build time; Edition and DefaultPort are set once by main before
// anything else runs and only read afterwards.
#pragma once

#include <string>

#include "base/build_identity.h"

namespace base {

const std::string& Edition();
const std::string& DefaultPort();
void SetEdition(std::string edition, std::string defaultPort);

}  // namespace base
