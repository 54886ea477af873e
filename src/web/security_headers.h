// The five security headers, set on every reply before the router runs.
#pragma once

#include "web/message.h"

namespace web {

Handler securityHeaders(Handler next);

}  // namespace web
