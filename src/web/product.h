// What an edition hands to the web server: its routes, its part of the
// dashboard, its front-end files and its background tasks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "web/embedded.h"

namespace web {

class Server;
class Router;
class Background;

using DashboardReply = std::map<std::string, base::json::Raw>;

struct Product {
  std::function<void(Server&, Router&)> Routes;
  std::function<void(Server&, DashboardReply&)> Dashboard;
  const std::vector<EmbeddedFile>* Static = nullptr;
  // Adds the edition's background tasks; Serve calls it once the listener
  // is bound, and stops them before it returns.
  std::function<void(Server&, Background&)> Tasks;
};

}  // namespace web
