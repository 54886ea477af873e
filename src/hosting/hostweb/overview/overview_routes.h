// GET /api/domains/{name}/overview (a site's key figures in one reply) and
// the site picture routes: GET /api/domains/{name}/shot.jpg, POST
// /api/domains/{name}/shot and POST /api/shot/setup.
#pragma once

#include "web/router.h"
#include "web/server.h"

namespace hostweb {

void overviewRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
