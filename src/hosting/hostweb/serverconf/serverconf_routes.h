// The routes of the server-wide MariaDB and PHP settings. They hand the
// pages' forms to the agent and most pass its answer on byte for byte.
#pragma once

#include <string>

#include "base/json.h"
#include "web/message.h"
#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// Calls the agent and writes its reply unchanged with Content-Type
// application/json and status 200, or {"error"} with failStatus.
void relay(web::Response& w, const std::string& action, const base::json::Raw* params, int failStatus);

// Registers GET and POST /api/dbserver, GET and POST /api/php/{v}/settings
// and POST /api/php/{v}/ext behind the session guard.
void serverConfRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
