// The cron jobs of the sites on the web side: the store's records are the
// truth, and after every change a site's whole list goes to the agent,
// which renders the site's cron file and scripts from it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/records.h"
#include "web/router.h"
#include "web/server.h"

namespace hostweb {

// cron.apply with the site's name, PHP version and jobs; an empty list
// removes the site's cron file and scripts on the server.
base::Error applyCrons(const std::vector<store::Cron>& jobs, const store::Domain& site);

// Re-sends the site's stored cron jobs (so they run with its PHP version);
// failures are not reported, and a site without jobs is not sent.
void reapplyCrons(web::Server& s, const store::Domain& site);

// Once per build level: every stored command normalised anew and every
// site's jobs rendered again, after the wait. The level is recorded only
// when every site was rendered, so a failure is tried again at the next start.
void refreshCrons(web::Server& s, std::chrono::milliseconds wait = std::chrono::seconds(3));

// Held while a site's job list is read, sent to the agent and stored, so
// two changes of one site cannot overtake each other between the agent and
// the store. Site deletion holds it from removing the files to dropping the
// records.
class CronHold {
 public:
  explicit CronHold(const std::string& domain);

 private:
  std::shared_ptr<std::mutex> mu_;
  std::unique_lock<std::mutex> lock_;
};

// GET and POST /api/domains/{name}/cron, POST and DELETE …/cron/{id},
// POST …/cron/{id}/run and GET …/cron/{id}/log, behind the session guard.
void cronRoutes(web::Server& s, web::Router& r);

}  // namespace hostweb
