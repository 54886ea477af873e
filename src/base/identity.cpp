/*
 * Keeps edition and default port in one function-local static; the getters return references into
 * it, so a later SetEdition changes what earlier callers hold.
 */
#include "base/identity.h"

namespace base {
namespace {

struct Identity {
  std::string edition;
  std::string port;
};

Identity& identity() {
  static Identity id;
  return id;
}

}  // namespace

const std::string& Edition() { return identity().edition; }
const std::string& DefaultPort() { return identity().port; }

void SetEdition(std::string edition, std::string defaultPort) {
  identity().edition = std::move(edition);
  identity().port = std::move(defaultPort);
}

}  // namespace base
