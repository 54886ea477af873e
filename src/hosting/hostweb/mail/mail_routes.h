// The mail routes: the server as a whole (overview, settings, the three
// installation jobs, the antivirus switch, queue and journal) and the mail
// of each site (switch, mailboxes, aliases, DNS records).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"
#include "web/server.h"

namespace re2 {
class RE2;
}

namespace hostweb {

// The last day of a vacation reply: "^20[0-9]{2}-[01][0-9]-[0-3][0-9]$".
const re2::RE2& untilDateRe();

// Forward and alias targets as stored: trimmed, lower case, empty ones
// dropped.
std::vector<std::string> mailTargets(const std::vector<std::string>& list);

// The local part as typed (trimmed, lower case), "@" and the site's name.
std::string mailAddress(std::string_view local, const std::string& domain);

// Registers the fifteen mail routes, each behind the session guard.
void mailRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
