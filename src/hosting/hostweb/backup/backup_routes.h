// The backup routes: the overview of all sites, the settings, a run over all
// sites, the SFTP key and test, and per site its archives, a backup now, a
// restore, the automatic-backup switch, deletion and downloads. The work is
// the agent's; archives reach the browser through the download spool.
#pragma once

#include "web/router.h"
#include "web/server.h"

namespace web {
class Background;
}

namespace hostweb {

// Registers the routes behind the session guard. The scheduler is one of
// the product's background tasks, which start once the listener is bound.
void backupRoutes(web::Server& s, web::Router& r);

// One tick of the scheduler at the present time; a run it starts waits
// through the background's pauses, so stopping the process ends it.
void backupSchedulerPass(web::Server& s, web::Background& b);

}  // namespace hostweb
