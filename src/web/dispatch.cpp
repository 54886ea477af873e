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
    d.continueAtHead = false;
    return d;
  }
  d.nonBlocking = route->nonBlocking;
  d.maxBody = route->maxBody;
  // Only a request that passes the whole guard (a session, and the panel
  // header for every method but GET) is told to send its body before a
  // handler ran: otherwise the guard's refusal comes first (and the few
  // open routes ask for the body as they read it).
  const bool anonymous = head.contentLength() != 0 && (!server || server->guard(head).status != 0);
  d.continueAtHead = !anonymous;
  if (route->maxBody > kDefaultBodyLimit) return d;
  d.bufferBody = route->maxBody;
  if (anonymous) d.bodyTime = kAnonymousBodyTime;
  return d;
}

}  // namespace web
