/*
 * Builds a hidden folder's path under the web root from the program name.
 */
#include "hosting/hostagent/acme_root.h"

#include "base/identity.h"
#include "paths/paths.h"

namespace hostagent {

std::string acmeRoot() { return paths::Join(paths::WWW(), std::string(".") + base::ProgramName + "-acme"); }

}  // namespace hostagent
