// The database routes of the hosting edition.
#pragma once

#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// GET and POST /api/databases, POST /api/databases/setup,
// DELETE /api/databases/{name} and POST /api/databases/{name}/password.
void dbRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
