// How the web server treats each request of the panel, from its head: where
// its handler runs and how its body is read.
#pragma once

#include "web/http/server.h"

namespace web {

class Router;
class Server;

// Routes marked non-blocking run on the I/O thread. Bodies up to the route's
// limit are read before the handler, and a request that does not pass the
// session guard must send its (small) body within a few seconds; uploads (a
// limit above the default) stream to their handler, which refuses them
// without a session before reading. server null: no request has a session.
http::Dispatch DispatchFor(const Router& router, Server* server, const Request& head);

}  // namespace web
