// The routes of the FTPS server and of the extra FTP and SFTP accounts.
#pragma once

#include <string>
#include <string_view>

#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// The login of an account as typed: trimmed, lower case, "f_" put in front
// when it is missing.
std::string accountLogin(std::string_view name);
// The folder relative to the site folder: a leading /var/www/<domain> (as
// the pages show it) and every leading and trailing "/" cut off.
std::string accountFolder(const std::string& domain, std::string_view folder);

// GET /api/ftp, POST /api/ftp/setup, POST /api/domains/{name}/ftp,
// POST /api/domains/{name}/accounts and DELETE /api/domains/{name}/accounts/{acct}.
void ftpRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
