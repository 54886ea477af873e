// The cron jobs of a site as the agent receives them.
#pragma once

#include <vector>

#include "base/error.h"
#include "store/records.h"
#include "web/server.h"

namespace hostweb {

// cron.apply with the site's name, PHP version and jobs; an empty list
// removes the site's cron file and scripts on the server.
base::Error applyCrons(const std::vector<store::Cron>& jobs, const store::Domain& site);

// Re-sends the site's stored cron jobs (so they run with its PHP version);
// failures are not reported.
void reapplyCrons(web::Server& s, const store::Domain& site);

}  // namespace hostweb
