/*
 * Serve fails at once with a fixed error, opening no socket.
 */
#include "agent/serve.h"
namespace agent {
base::Error Serve() { return base::Error("noch nicht verfügbar"); }
}  // namespace agent
