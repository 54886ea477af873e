// What the certificate routes share: the agent's reply when it started a
// job, and the watching of such a job while the site's lock is kept.
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "agent/jobs.h"
#include "base/json.h"
#include "hosting/hostweb/sites/site_locks.h"
#include "web/server.h"

namespace hostweb {

// {"job": <id>}
struct JobReply {
  std::string Job;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("job", &JobReply::Job)}; }
};

// Watches the job and records its end with record, keeping the site's lock
// until then. The lock travels inside the watcher's callback, which the
// watcher drops when it stops: so a job whose end is never seen (agent
// gone, polls used up) frees the site all the same.
void watchHolding(web::Server& s, const std::string& id, SiteHold& hold,
                  std::function<void(const agent::Job&)> record);

}  // namespace hostweb
