/*
 * Wraps a handler in a closure that owns it, fills in the response's headers and then passes
 * request and response on.
 */
#include "web/security_headers.h"

namespace web {

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    Headers& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "same-origin");
    h.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
          "base-uri 'none'; form-action 'self'");
    h.set("Strict-Transport-Security", "max-age=31536000");
    // Runs last, so the headers stand before the handler writes anything, and the router's copy
    // for error replies includes them.
    next(r, w);
  };
}

}  // namespace web
