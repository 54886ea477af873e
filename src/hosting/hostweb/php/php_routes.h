// The routes of the PHP-versions page: installed and offered versions with
// the sites that use each, and the jobs that add the outside archive and
// install or remove a version, whose outcome lands in the activity log.
#pragma once

#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// Registers GET /api/php/versions and POST /api/php/repo, /api/php/install
// and /api/php/remove behind the session guard.
void phpRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
