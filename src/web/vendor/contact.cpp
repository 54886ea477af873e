// The administrator's contact data, which new support tickets and replies
// carry to the vendor, and the registration of the contact and release-note
// routes among the system area's routes.
#include "web/helpers.h"
#include "web/server.h"
#include "web/vendor/contact_rules.h"

namespace web {

void Server::contactRoutes(Router& r) {
  auto method = [this](void (Server::*m)(Request&, Response&)) {
    return [this, m](Request& req, Response& w) { (this->*m)(req, w); };
  };
  r.handle("GET /api/account/contact", auth(method(&Server::getContact)));
  r.handle("POST /api/account/contact", auth(method(&Server::saveContact)));
  r.handle("GET /api/changelog", auth(method(&Server::changelog)));
}

void Server::getContact(Request&, Response& w) {
  store::Contact c;
  st_.View([&](const store::Data& d) { c = d.Contact; });
  writeJSON(w, 200, c);
}

void Server::saveContact(Request& r, Response& w) {
  store::Contact c;
  if (base::Error e = readJSON(r, c)) return fail(w, 400, e.text());
  tidyContact(c);
  if (base::Error e = checkContact(c)) return fail(w, 400, e.text());
  const std::string user = currentUser(r);
  if (base::Error e = st_.Update([&](store::Data& d) {
        d.Contact = c;
        d.Log(user, "Kontaktdaten gespeichert");
        return base::Error();
      })) {
    return fail(w, 500, e.text());
  }
  writeJSON(w, 200, c);
}

}  // namespace web
