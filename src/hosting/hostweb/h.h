// The receiver of the hosting route handlers: the web server value and
// nothing else. Handlers reach the store, LogAct and WatchJob through it.
#pragma once

#include <optional>
#include <string>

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

  // Wraps a method of h as a guarded handler.
  web::Handler guarded(void (h::*method)(web::Request&, web::Response&)) const;
};

// Registers the hosting routes in their fixed order.
void routes(web::Server& s, web::Router& r);

// Adds the hosting's keys to the dashboard reply.
void dashboard(web::Server& s, web::DashboardReply& reply);

}  // namespace hostweb
