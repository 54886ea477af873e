// The database routes of the hosting edition.
#pragma once

#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// GET and POST /api/databases, POST /api/databases/setup,
// DELETE /api/databases/{name}, POST /api/databases/{name}/password and the
// import routes.
void dbRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
