// What an edition hands to the web server: its routes, its part of the
// dashboard and its front-end files.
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

using DashboardReply = std::map<std::string, base::json::Raw>;

struct Product {
  std::function<void(Server&, Router&)> Routes;
  std::function<void(Server&, DashboardReply&)> Dashboard;
  const std::vector<EmbeddedFile>* Static = nullptr;
};

}  // namespace web
