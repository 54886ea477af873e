/*
 * Picks override or default with one emptiness test, since Env turns unset into "".
 */
#include "paths/outside.h"

#include "paths/paths.h"

namespace paths {

std::string Outside(const char* variable, const char* builtIn) {
  std::string v = Env(variable);
  return v.empty() ? std::string(builtIn) : v;
}

}  // namespace paths
