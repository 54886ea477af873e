// The hosting edition's route table. The groups of the other subsystems are
// registered in their slots by the parts that build them.
#include "hosting/hostweb/dns_routes.h"
#include "hosting/hostweb/h.h"

namespace hostweb {

web::Handler h::guarded(void (h::*method)(web::Request&, web::Response&)) const {
  h self = *this;
  return s->Auth([self, method](web::Request& r, web::Response& w) mutable { (self.*method)(r, w); });
}

void routes(web::Server& s, web::Router& r) {
  h x{&s};
  r.handle("GET /api/domains", x.guarded(&h::list));
  r.handle("POST /api/domains", x.guarded(&h::create));
  r.handle("DELETE /api/domains/{name}", x.guarded(&h::remove));
  r.handle("GET /api/domains/{name}", x.guarded(&h::detail));
  dnsRoutes(s, r);
}

}  // namespace hostweb
