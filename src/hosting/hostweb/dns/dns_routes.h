// GET /api/dns/check?domain=<name>: the DNS check for the front end's site
// list, creation and certificate dialogs.
#pragma once

#include <functional>
#include <string>

#include "hosting/hostweb/dns/dns_check.h"
#include "web/message.h"
#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// Registers GET /api/dns/check behind the session guard.
void dnsRoutes(web::Server& server, web::Router& router);

// The route's handler over a check of a valid lower-case name (CheckDNS in
// production): 400 "ungültiger Domainname" for anything else, else 200 with
// the check.
web::Handler dnsCheckHandler(std::function<DNSCheck(const std::string&)> check);

}  // namespace hostweb
