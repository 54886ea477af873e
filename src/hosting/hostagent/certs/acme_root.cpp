/*
 * Builds the ACME folder's path and an nginx location on it; root appends the whole URI, so files
 * lie under .well-known/acme-challenge/ there.
 */
#include "hosting/hostagent/certs/acme_root.h"

#include "base/identity.h"
#include "paths/paths.h"

namespace hostagent {

std::string acmeRoot() { return paths::Join(paths::WWW(), std::string(".") + base::ProgramName + "-acme"); }

std::string acmeLocation() {
  return "    location ^~ /.well-known/acme-challenge/ { root " + acmeRoot() + "; default_type \"text/plain\"; }\n";
}

}  // namespace hostagent
