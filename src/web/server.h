// The one Server value of `kovra serve`: the store, the login limiter and the
// edition's product hook. Every core handler is a method of it; the edition's
// handlers hold a pointer to it.
#pragma once

#include <functional>
#include <string>

#include "agent/jobs.h"
#include "store/store.h"
#include "web/limiter.h"
#include "web/message.h"
#include "web/product.h"
#include "web/router.h"

namespace web {

class Server {
 public:
  Server(store::Store& st, Product product);

  store::Store& st() { return st_; }
  loginLimiter& limiter() { return limiter_; }
  const Product& product() const { return product_; }

  // Registers the core routes in their fixed order.
  void routes(Router& r);

  // The session guard around a handler; exported twin Auth.
  Handler auth(Handler h);
  Handler Auth(Handler h) { return auth(std::move(h)); }
  // The user of the request's session cookie; "" without a valid session.
  std::string sessionUser(const Request& r);

  // One activity entry in one store update; a failed save is not reported.
  void LogAct(const std::string& user, const std::string& text);
  // Polls job.get every 1.5 s in a thread of its own (at most 4,800 times)
  // and calls back once when the job has ended.
  void WatchJob(const std::string& id, std::function<void(const agent::Job&)> callback);

  // Removes expired sessions; Serve runs it at once and then every 10
  // minutes among its background tasks.
  void housekeeping();

  // Handlers of the sessions.
  void login(Request& r, Response& w);
  void logout(Request& r, Response& w);
  void changePassword(Request& r, Response& w);

  // Core handlers.
  void health(Request& r, Response& w);
  void info(Request& r, Response& w);
  void me(Request& r, Response& w);
  void dashboard(Request& r, Response& w);
  void serverStats(Request& r, Response& w);
  void topProcs(Request& r, Response& w);
  void services(Request& r, Response& w);
  void serviceAction(Request& r, Response& w);
  void activityFeed(Request& r, Response& w);
  void jobStatus(Request& r, Response& w);
  void activityLog(Request& r, Response& w);

 private:
  store::Store& st_;
  loginLimiter limiter_;
  Product product_;
};

// The session cookie's name: the program's name and "_session".
std::string cookieName();
// 32 random bytes as 64 lower-case hex digits.
std::string newToken();
// The store keeps sessions under the SHA-256 of the token, never the token.
std::string sessionKey(const std::string& token);

}  // namespace web
