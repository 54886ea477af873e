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
#include "web/snapshot_memo.h"

namespace hostweb {

struct MailState;

struct h {
  web::Server* s;

  // A copy of the first stored site whose name equals name byte for byte.
  std::optional<store::Domain> find(const std::string& name) const;

  // Website routes.
  void list(web::Request& r, web::Response& w, web::SnapshotMemo& memo);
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

  // Mail routes.
  void mailOverview(web::Request& r, web::Response& w);     // GET /api/mail
  void mailSettings(web::Request& r, web::Response& w);     // POST /api/mail/settings
  void mailInstall(web::Request& r, web::Response& w);      // POST /api/mail/install
  void mailCert(web::Request& r, web::Response& w);         // POST /api/mail/cert
  void mailWebmail(web::Request& r, web::Response& w);      // POST /api/mail/webmail
  void mailAntivirus(web::Request& r, web::Response& w);    // POST /api/mail/antivirus
  void mailDomain(web::Request& r, web::Response& w);       // GET /api/mail/domains/{name}
  void mailDomainSet(web::Request& r, web::Response& w);    // POST /api/mail/domains/{name}
  void mailBoxSave(web::Request& r, web::Response& w);      // POST /api/mail/domains/{name}/boxes
  void mailBoxDelete(web::Request& r, web::Response& w);    // DELETE /api/mail/boxes/{addr}
  void mailAliasSave(web::Request& r, web::Response& w);    // POST /api/mail/domains/{name}/aliases
  void mailAliasDelete(web::Request& r, web::Response& w);  // DELETE /api/mail/aliases/{addr}
  void mailQueue(web::Request& r, web::Response& w);        // GET /api/mail/queue
  void mailQueueAction(web::Request& r, web::Response& w);  // POST /api/mail/queue
  void mailLog(web::Request& r, web::Response& w);          // GET /api/mail/log
  // The stored mail state over its defaults, its domains limited to sites
  // that exist.
  MailState mailState() const;
  // Applies the state through the agent when the mail server is installed
  // (else only checks it), then stores it whole with an activity entry of
  // text (none when empty). A refusal stores nothing. What the server did
  // not take after the apply went through (its warnings, also written to
  // the journal) comes back for the administrator. Callers hold lockMail()
  // from loading the state to here.
  base::Result<std::vector<std::string>> saveMail(const web::Request& r, const std::string& text,
                                                  const MailState& st) const;
  base::Result<std::vector<std::string>> saveMailAs(const std::string& user, const std::string& text,
                                                    const MailState& st) const;
  // Starts an agent job, logs text and answers 202 {"job": id}.
  void startMailJob(web::Request& r, web::Response& w, const std::string& action, const base::json::Raw& value,
                    const std::string& text);
  // The site of the path's {name}; answers 404 itself and gives nothing.
  std::optional<store::Domain> domainOr404(const web::Request& r, web::Response& w) const;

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
