/*
 * Ties a site's lock to the watch over an agent job, by moving the lock into the watcher's
 * callback.
 */
#include "hosting/hostweb/certs/cert_jobs.h"

#include <memory>

namespace hostweb {

void watchHolding(web::Server& s, const std::string& id, SiteHold& hold,
                  std::function<void(const agent::Job&)> record) {
  hold.forJob();
  auto kept = std::make_shared<SiteHold>(std::move(hold));
  s.WatchJob(id, [kept, record = std::move(record)](const agent::Job& job) {
    // The outcome is recorded before the lock goes, so the next change to the site starts from the
    // updated store.
    record(job);
    kept->release();
  });
}

}  // namespace hostweb
