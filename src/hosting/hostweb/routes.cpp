// The hosting edition's route table. The groups of the other subsystems are
// registered in their slots by the parts that build them.

#include "hosting/hostweb/backup/backup_routes.h"
#include "hosting/hostweb/certs/wildcard_routes.h"
#include "hosting/hostweb/cron/crons.h"
#include "hosting/hostweb/db/db_routes.h"
#include "hosting/hostweb/dns/dns_routes.h"
#include "hosting/hostweb/files/file_routes.h"
#include "hosting/hostweb/ftp/ftp_routes.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/logstats/stats_routes.h"
#include "hosting/hostweb/mail/mail_routes.h"
#include "hosting/hostweb/overview/overview_routes.h"
#include "hosting/hostweb/php/php_routes.h"
#include "hosting/hostweb/serverconf/serverconf_routes.h"
#include "web/helpers.h"

namespace hostweb {

web::Handler h::guarded(void (h::*method)(web::Request&, web::Response&)) const {
  h self = *this;
  return s->Auth([self, method](web::Request& r, web::Response& w) mutable { (self.*method)(r, w); });
}

std::optional<SiteHold> h::holdForChange(const std::string& name, web::Response& w) const {
  auto hold = holdSite(name);
  // A certificate job can take minutes: waiting for it would outlast the
  // request, so the change is refused and can be sent again afterwards.
  if (!hold) web::Fail(w, 409, certificateJobRunning(name));
  return hold;
}

std::optional<h::Change> h::beginChange(const std::string& name, web::Response& w) const {
  auto hold = holdForChange(name, w);
  if (!hold) return std::nullopt;
  auto site = find(name);
  if (!site) {
    web::Fail(w, 404, "Domain nicht gefunden");
    return std::nullopt;
  }
  return Change{std::move(*hold), std::move(*site)};
}

void routes(web::Server& s, web::Router& r) {
  h x{&s};
  statsRoutes(s, r);
  serverConfRoutes(s, r);
  backupRoutes(s, r);
  mailRoutes(s, r);
  overviewRoutes(s, r);
  wildcardRoutes(s, r);
  ftpRoutes(s, r);
  r.handle("GET /api/ssl", x.guarded(&h::sslList));
  r.handle("GET /api/php", x.guarded(&h::phpVersionList));
  // The list is read far more often than it changes: encoded once per store version.
  auto siteList = std::make_shared<web::SnapshotMemo>();
  r.handle("GET /api/domains",
           s.Auth([x, siteList](web::Request& rq, web::Response& w) mutable { x.list(rq, w, *siteList); }),
           web::kNonBlocking);
  r.handle("POST /api/domains", x.guarded(&h::create));
  r.handle("DELETE /api/domains/{name}", x.guarded(&h::remove));
  r.handle("POST /api/domains/{name}/ssl", x.guarded(&h::ssl));
  r.handle("POST /api/domains/{name}/php", x.guarded(&h::php));
  r.handle("GET /api/domains/{name}", x.guarded(&h::detail));
  r.handle("POST /api/domains/{name}/settings", x.guarded(&h::settings));
  r.handle("POST /api/domains/{name}/redirects", x.guarded(&h::redirects));
  phpRoutes(s, r);
  dnsRoutes(s, r);
  cronRoutes(s, r);
  fileRoutes(s, r);
  r.handle("POST /api/domains/{name}/sftp", x.guarded(&h::sftp));
  r.handle("POST /api/domains/{name}/ssl/renew", x.guarded(&h::renewSSL));
  r.handle("GET /api/sftp/sessions", x.guarded(&h::sftpSessions));
  r.handle("POST /api/sftp/sessions/kick", x.guarded(&h::sftpKick));
  dbRoutes(s, r);
}

}  // namespace hostweb
