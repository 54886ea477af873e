#include "web/dispatch.h"

#include "web/router.h"
#include "web/server.h"

namespace web {
namespace {

// Login and the like: a few hundred bytes, which any client sends at once.
// Without this bound, a client trickling them holds a connection and a
// parser for as long as each byte comes within the idle time-out.
constexpr auto kAnonymousBodyTime = std::chrono::seconds(10);

}  // namespace

http::Dispatch DispatchFor(const Router& router, Server* server, const Request& head) {
  http::Dispatch d;
  const RouteOptions* route = router.options(head.method, head.rawPath);
  if (!route) {
    // The router answers itself (redirect, 404, 405) and reads no body.
    d.nonBlocking = true;
    return d;
  }
  d.nonBlocking = route->nonBlocking;
  if (route->maxBody > kDefaultBodyLimit) return d;
  d.bufferBody = route->maxBody;
  if (head.contentLength() != 0 && (!server || server->sessionUser(head).empty())) d.bodyTime = kAnonymousBodyTime;
  return d;
}

}  // namespace web
