// The one Server value of `kovra serve`: the store, the login limiter and the
// edition's product hook. Every core handler is a method of it; the edition's
// handlers hold a pointer to it.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "agent/jobs.h"
#include "store/store.h"
#include "web/limiter.h"
#include "web/message.h"
#include "web/product.h"
#include "web/router.h"
#include "web/update_info.h"

namespace web {

// An uploaded update package may be up to 300 MiB.
inline constexpr size_t kUpdateUploadLimit = 300u << 20;

class Server {
 public:
  Server(store::Store& st, Product product);

  store::Store& st() { return st_; }
  loginLimiter& limiter() { return limiter_; }
  const Product& product() const { return product_; }

  // Registers the core routes in their fixed order.
  void routes(Router& r);
  // The system area's routes, registered first.
  void systemRoutes(Router& r);
  // Relays the body unchanged to action and logs text on success.
  Handler proxyAct(const std::string& action, const std::string& text);

  // The session guard around a handler; exported twin Auth.
  Handler auth(Handler h);
  Handler Auth(Handler h) { return auth(std::move(h)); }
  // What the session guard makes of a request: the user it lets through
  // (status 0), or the status and text of its refusal.
  struct GuardVerdict {
    int status = 0;
    std::string error;
    std::string user;
  };
  GuardVerdict guard(const Request& r);
  // The user of a session token; "" when it names no session that is valid.
  std::string tokenUser(const std::string& token);

  // One activity entry in one store update; a failed save is not reported.
  void LogAct(const std::string& user, const std::string& text);
  // Polls job.get every 1.5 s in a thread of its own (at most 4,800 times)
  // and calls back once when the job has ended. In test mode
  // PANEL_TEST_JOB_POLL (milliseconds) sets the pace instead.
  void WatchJob(const std::string& id, std::function<void(const agent::Job&)> callback);

  // Removes expired sessions; Serve runs it at once and then every 10
  // minutes among its background tasks.
  void housekeeping();

  // The package check and upgrade routes: start the agent's job, watch it
  // and keep a successful result in the setting apt_result.
  Handler aptJob(const std::string& action, const std::string& title);
  // Checks the packages when the stored result is older than 12 hours;
  // Serve runs it after 20 s and then every 30 minutes among its background
  // tasks.
  void autoAptPass();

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

  // Update routes.
  void updatesInfo(Request& r, Response& w);
  void uploadUpdate(Request& r, Response& w);
  void installUpdate(Request& r, Response& w);
  void updateLog(Request& r, Response& w);
  void onlineCheck(Request& r, Response& w);
  void onlineInstall(Request& r, Response& w);

  // Asks the vendor's feed and stores the answer, also when the check
  // failed (its error then stands in the answer's error member).
  base::Result<UpdateInfo> CheckUpdates();
  struct OnlineStep {
    UpdateStep step;
    bool more = false;  // further steps follow the one handed over
    base::Error err;
  };
  // Downloads the feed's first step, checks it and hands it to the agent.
  OnlineStep installOnline(const std::string& user);
  // Continues a multi-step online update after a restart, or else checks
  // for updates; Serve runs it after 15 s and then every 6 hours among its
  // background tasks.
  void updatePass();

  // Vendor news and login backgrounds, refreshed by one pass; Serve runs it
  // after 30 s and then every 30 minutes. A failed refresh keeps what was
  // there.
  void newsPass();
  base::Error fetchNews();
  base::Error fetchBackgrounds();
  void getNews(Request& r, Response& w);
  void readNews(Request& r, Response& w);
  void loginBackground(Request& r, Response& w);

  // Support tickets, relayed to the vendor's ticket service.
  base::Result<std::string> supportSecret();
  struct SupportReply {
    std::string body;  // the vendor's JSON on success
    int status = 0;
    base::Error err;
  };
  SupportReply supportCall(const std::string& action, const base::json::Object& fields);
  void supportRoutes(Router& r);

  // The contact data and the release notes, registered among the system
  // area's routes.
  void contactRoutes(Router& r);
  void getContact(Request& r, Response& w);
  void saveContact(Request& r, Response& w);
  void changelog(Request& r, Response& w);

 private:
  store::Store& st_;
  loginLimiter limiter_;
  Product product_;
  // Held while an online update downloads, so two never write one file.
  std::mutex onlineBusy_;
};

// The session cookie's name: the program's name and "_session".
const std::string& cookieName();
// 32 random bytes as 64 lower-case hex digits.
std::string newToken();
// The store keeps sessions under the SHA-256 of the token, never the token.
std::string sessionKey(const std::string& token);

}  // namespace web
