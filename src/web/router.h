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
  size_t maxBody = kDefaultBodyLimit;  // above kDefaultBodyLimit the body streams to the handler (uploads)
  // The handler neither waits (agent, disk, network) nor computes for long,
  // so it may run on the server's I/O thread instead of a worker.
  bool nonBlocking = false;
};

// For routes whose handler only reads memory (the store's snapshot, fixed
// texts, the embedded front end).
inline constexpr RouteOptions kNonBlocking{.nonBlocking = true};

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
  // The options of the route serve would run for this method and raw path;
  // nullptr when the router answers itself (redirect, 404, 405).
  const RouteOptions* options(std::string_view method, std::string_view rawPath) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
