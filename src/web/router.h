// The request router. Patterns are "METHOD /path/{name}": {name} matches one
// percent-decoded segment, "{name...}" the rest of the path, a pattern ending
// in "/" every path below it. A GET pattern also answers HEAD. The most
// specific pattern wins; a path that only other methods' patterns match is
// answered 405 with an Allow header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/message.h"

namespace web {

struct RouteOptions {
  size_t maxBody = kDefaultBodyLimit;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registering the same method and path twice is a programming error.
  void handle(std::string_view pattern, Handler h, RouteOptions opts = {});
  // Finds the route, fills params and bodyLimit, runs the handler and
  // finishes the response.
  void serve(Request& r, Response& w) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
