// The core's routes, in their fixed order. The system area, the support
// relay, the update routes and the news are registered here by the parts
// that build them, each in its slot.
#include "web/job_cancel.h"
#include "web/server.h"

namespace web {

void Server::routes(Router& r) {
  auto method = [this](void (Server::*m)(Request&, Response&)) {
    return [this, m](Request& req, Response& w) { (this->*m)(req, w); };
  };
  systemRoutes(r);
  contactRoutes(r);  // the system area's last rows: contact data and release notes
  supportRoutes(r);
  r.handle("GET /api/health", method(&Server::health), kNonBlocking);
  r.handle("GET /api/info", method(&Server::info), kNonBlocking);
  r.handle("POST /api/login", method(&Server::login));
  r.handle("POST /api/logout", method(&Server::logout));
  r.handle("GET /api/me", auth(method(&Server::me)), kNonBlocking);
  r.handle("GET /api/dashboard", auth(method(&Server::dashboard)));
  r.handle("GET /api/stats/server", auth(method(&Server::serverStats)));
  r.handle("GET /api/stats/top", auth(method(&Server::topProcs)));
  r.handle("GET /api/services", auth(method(&Server::services)));
  r.handle("POST /api/services/action", auth(method(&Server::serviceAction)));
  r.handle("GET /api/activity/feed", auth(method(&Server::activityFeed)));
  r.handle("GET /api/jobs/{id}", auth(method(&Server::jobStatus)));
  r.handle("POST /api/jobs/{id}/cancel", auth(cancelJob));
  r.handle("GET /api/updates", auth(method(&Server::updatesInfo)));
  r.handle("POST /api/updates/apt-check", auth(aptJob("apt.check", "Paketquellen geprüft")));
  r.handle("POST /api/updates/apt-upgrade", auth(aptJob("apt.upgrade", "Systempakete aktualisiert")));
  r.handle("POST /api/updates/upload", auth(method(&Server::uploadUpdate)), {kUpdateUploadLimit});
  r.handle("POST /api/updates/online-check", auth(method(&Server::onlineCheck)));
  r.handle("POST /api/updates/online-install", auth(method(&Server::onlineInstall)));
  r.handle("POST /api/updates/install", auth(method(&Server::installUpdate)));
  r.handle("GET /api/updates/log", auth(method(&Server::updateLog)));
  r.handle("POST /api/account/password", auth(method(&Server::changePassword)));
  r.handle("GET /api/news", auth(method(&Server::getNews)));
  r.handle("POST /api/news/read", auth(method(&Server::readNews)));
  r.handle("GET /api/branding/login-bg", method(&Server::loginBackground));
  r.handle("GET /api/activity", auth(method(&Server::activityLog)), kNonBlocking);
}

}  // namespace web
