/*
 * Ties each mail path and method to a handler of h, wrapped by guarded. Paths that save a mailbox
 * or alias carry the site's name, from which the handler builds the address; those that delete
 * carry the full address and need no site.
 */
#include "hosting/hostweb/mail/mail_routes.h"

#include "hosting/hostweb/h.h"

namespace hostweb {

void mailRoutes(web::Server& s, web::Router& r) {
  (void)untilDateRe();  // compiled once, before the first request
  h x{&s};
  r.handle("GET /api/mail", x.guarded(&h::mailOverview));
  r.handle("POST /api/mail/settings", x.guarded(&h::mailSettings));
  // Answers 400 until the settings route has stored a host name; the certificate route below also
  // needs the stored e-mail address.
  r.handle("POST /api/mail/install", x.guarded(&h::mailInstall));
  r.handle("POST /api/mail/cert", x.guarded(&h::mailCert));
  r.handle("POST /api/mail/webmail", x.guarded(&h::mailWebmail));
  r.handle("POST /api/mail/antivirus", x.guarded(&h::mailAntivirus));
  r.handle("GET /api/mail/domains/{name}", x.guarded(&h::mailDomain));
  r.handle("POST /api/mail/domains/{name}", x.guarded(&h::mailDomainSet));
  r.handle("POST /api/mail/domains/{name}/boxes", x.guarded(&h::mailBoxSave));
  r.handle("DELETE /api/mail/boxes/{addr}", x.guarded(&h::mailBoxDelete));
  r.handle("POST /api/mail/domains/{name}/aliases", x.guarded(&h::mailAliasSave));
  r.handle("DELETE /api/mail/aliases/{addr}", x.guarded(&h::mailAliasDelete));
  r.handle("GET /api/mail/queue", x.guarded(&h::mailQueue));
  r.handle("POST /api/mail/queue", x.guarded(&h::mailQueueAction));
  r.handle("GET /api/mail/log", x.guarded(&h::mailLog));
}

}  // namespace hostweb
