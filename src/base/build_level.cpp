// Version and level of the build: each executable links this file compiled
// with its own pair (the release's for the program; the next level's for
// the test build that the update tests install over it).
#include "base/build_identity.h"

#if !defined(KOVRA_BUILD_VERSION) || !defined(KOVRA_BUILD_LEVEL)
#error "KOVRA_BUILD_VERSION and KOVRA_BUILD_LEVEL must name the build's version and level"
#endif

namespace base {

const char* const BuildVersion = KOVRA_BUILD_VERSION;
const char* const BuildLevel = KOVRA_BUILD_LEVEL;

}  // namespace base
