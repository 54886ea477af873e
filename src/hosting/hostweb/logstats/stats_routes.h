// The statistics and log routes: the overview of all sites, one site's
// statistics and disk usage, and the tail of one of its logs.
#pragma once

#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// GET /api/stats/domains, GET /api/domains/{name}/stats and
// GET /api/domains/{name}/logs/{log}, behind the session guard.
void statsRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
