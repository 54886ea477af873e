// The receiver of the hosting route handlers: the web server value and
// nothing else. Handlers reach the store, LogAct and WatchJob through it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "hosting/hostweb/sites/site_locks.h"
#include "store/records.h"
#include "web/message.h"
#include "web/router.h"
#include "web/server.h"

namespace hostweb {

struct h {
  web::Server* s;

  // A copy of the first stored site whose name equals name byte for byte.
  std::optional<store::Domain> find(const std::string& name) const;

  // Website routes.
  void list(web::Request& r, web::Response& w);
  void create(web::Request& r, web::Response& w);
  void remove(web::Request& r, web::Response& w);  // DELETE /api/domains/{name}
  void detail(web::Request& r, web::Response& w);

  // Certificate routes.
  void sslList(web::Request& r, web::Response& w);
  void ssl(web::Request& r, web::Response& w);
  void renewSSL(web::Request& r, web::Response& w);
  // A webroot certificate for an existing site with the stored e-mail
  // address: renewed with force, widened to the site's www name without it.
  // The site is sent as given; on success the job's watcher takes over hold
  // and the job id is returned.
  base::Result<std::string> issueCert(const web::Request& r, bool force, const store::Domain& site, SiteHold& hold);
  // The wildcard certificate of a site through its DNS provider; hold as above.
  base::Result<std::string> issueWildcard(const web::Request& r, std::string provider, std::string email, bool force,
                                          const store::Domain& site, SiteHold& hold);

  // DNS-provider keys and wildcard certificates.
  void dnsAPIGet(web::Request& r, web::Response& w);    // GET /api/dnsapi
  void dnsAPISet(web::Request& r, web::Response& w);    // POST /api/dnsapi
  void sslWildcard(web::Request& r, web::Response& w);  // POST /api/domains/{name}/ssl/wildcard
  void sslParent(web::Request& r, web::Response& w);    // POST /api/domains/{name}/ssl/parent

  // PHP, settings and redirect routes.
  void phpVersionList(web::Request& r, web::Response& w);  // GET /api/php
  void php(web::Request& r, web::Response& w);
  void settings(web::Request& r, web::Response& w);
  void redirects(web::Request& r, web::Response& w);

  // SFTP routes.
  void sftp(web::Request& r, web::Response& w);
  void sftpSessions(web::Request& r, web::Response& w);
  void sftpKick(web::Request& r, web::Response& w);

  // FTPS server and extra account routes.
  void ftpStatus(web::Request& r, web::Response& w);      // GET /api/ftp
  void ftpSetup(web::Request& r, web::Response& w);       // POST /api/ftp/setup
  void ftpDomain(web::Request& r, web::Response& w);      // POST /api/domains/{name}/ftp
  void accountSave(web::Request& r, web::Response& w);    // POST /api/domains/{name}/accounts
  void accountDelete(web::Request& r, web::Response& w);  // DELETE /api/domains/{name}/accounts/{acct}

  // Database routes.
  void dbList(web::Request& r, web::Response& w);      // GET /api/databases
  void dbCreate(web::Request& r, web::Response& w);    // POST /api/databases
  void dbSetup(web::Request& r, web::Response& w);     // POST /api/databases/setup
  void dbDelete(web::Request& r, web::Response& w);    // DELETE /api/databases/{name}
  void dbPassword(web::Request& r, web::Response& w);  // POST /api/databases/{name}/password
  // A copy of the first database record whose name equals name byte for byte.
  std::optional<store::Database> findDB(const std::string& name) const;

  // Overview and site picture routes.
  void overview(web::Request& r, web::Response& w);   // GET /api/domains/{name}/overview
  void shotImage(web::Request& r, web::Response& w);  // GET /api/domains/{name}/shot.jpg
  void shotTake(web::Request& r, web::Response& w);   // POST /api/domains/{name}/shot
  void shotSetup(web::Request& r, web::Response& w);  // POST /api/shot/setup
  // Asks the agent for a new picture of the site in the background, unless
  // one is being taken already.
  void refreshShot(const store::Domain& site) const;

  // The change lock of a site for a route; answers 409 and gives nothing
  // while a certificate job of the site runs.
  std::optional<SiteHold> holdForChange(const std::string& name, web::Response& w) const;

  // The start of every change route: the site's change lock and a copy of
  // its record. Answers 409 (certificate job running) or 404 itself and
  // gives nothing then.
  struct Change {
    SiteHold hold;
    store::Domain site;
  };
  std::optional<Change> beginChange(const std::string& name, web::Response& w) const;

  // Wraps a method of h as a guarded handler.
  web::Handler guarded(void (h::*method)(web::Request&, web::Response&)) const;
};

// Registers the hosting routes in their fixed order.
void routes(web::Server& s, web::Router& r);

// Adds the hosting's keys to the dashboard reply.
void dashboard(web::Server& s, web::DashboardReply& reply);

}  // namespace hostweb
