// The wildcard certificates' routes: GET and POST /api/dnsapi (the DNS
// providers' keys), POST /api/domains/{name}/ssl/wildcard and
// POST /api/domains/{name}/ssl/parent.
#pragma once

#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// Registers the four routes behind the session guard.
void wildcardRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
