// The file manager's routes of a site. The web process opens no file of a
// site: it passes each request to the agent's file actions, content
// through the upload and download spools of the data directory.
#pragma once

#include <map>
#include <string>

#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// The operations POST …/files/op takes, with the verb of the activity
// entry ("" for none written).
const std::map<std::string, std::string>& fileOps();

// A new spool token (24 lower-case hexadecimal characters).
std::string tmpName();
// The upload spool, made when missing.
std::string uploadsDir();

// Streams the download spool's file of the agent's token as an attachment
// and deletes it from the spool, also when it cannot be opened.
void sendSpooled(web::Response& w, const std::string& token, const std::string& name, const std::string& contentType);

// GET/POST /api/domains/{name}/files…, behind the session guard.
void fileRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
