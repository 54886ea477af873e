// `kovra serve`: open the store, register every route in its fixed order,
// mount the front end, load the certificate, start the background tasks and
// serve HTTPS.
#include "web/serve.h"

#include <sys/resource.h>

#include <array>
#include <memory>
#include <thread>

#include "base/heap.h"
#include "base/identity.h"
#include "base/log.h"
#include "paths/paths.h"
#include "paths/test_wait.h"
#include "stats/stats.h"
#include "store/lock.h"
#include "web/background.h"
#include "web/cert.h"
#include "web/dispatch.h"
#include "web/http/server.h"
#include "web/router.h"
#include "web/security_headers.h"
#include "web/server.h"
#include "web/static_files.h"

namespace web {
namespace {

// Holds the store's advisory lock for the process's life, so that
// `admin passwd` cannot write behind this process's copy of the document.
base::Result<store::ProcessLock> lockStore(const std::string& dataDir) {
  for (int attempt = 0;; ++attempt) {
    auto lock = store::LockStore(dataDir, false);
    if (!lock.err || lock.err.text() != store::kWebRunning || attempt >= 100) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a short admin passwd may hold it
  }
}

// Every connection, kept-alive or waiting for a worker, holds a descriptor;
// the soft limit of many systems (1024) would end accepting long before the
// memory does. The hard limit is as far as an unprivileged process may go.
void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // without it the server still runs, on fewer connections
}

std::string listenAddress() {
  std::string listen = paths::Env("PANEL_LISTEN");
  return listen.empty() ? ":" + base::DefaultPort() : listen;
}

}  // namespace

ServeOptions ServeOptionsFromEnv() {
  ServeOptions options;
  options.firstUpdatePass = paths::TestWait("PANEL_TEST_UPDATE_DELAY", options.firstUpdatePass);
  options.firstAptPass = paths::TestWait("PANEL_TEST_APT_DELAY", options.firstAptPass);
  return options;
}

base::Error Serve(Product product, const ServeOptions& options) {
  base::BoundHeap();
  raiseFileLimit();
  const std::string dataDir = paths::Data();
  auto lock = lockStore(dataDir);
  if (lock.err) return lock.err;
  auto opened = store::Store::Open(dataDir);
  if (opened.err) return opened.err;
  // The store, the server value and the router are never freed: tasks that
  // handlers started (job watchers) may still use them while the process
  // exits after a failed listener. Held in a static as well, so that a leak
  // check at exit sees them in use rather than lost.
  store::Store* st = opened.value.release();
  Server* server = new Server(*st, std::move(product));
  Router* router = new Router;
  static std::array<const void*, 3> kept;
  kept = {st, server, router};
  server->routes(*router);
  if (server->product().Routes) server->product().Routes(*server, *router);
  auto fs = std::make_shared<const overlayFS>(server->product().Static, CoreStaticFiles());
  router->handle("GET /", staticHandler(fs), kNonBlocking);

  auto cert = loadOrCreateCert();
  if (cert.err) return cert.err;

  http::ServerSettings settings;
  settings.listen = listenAddress();
  settings.dispatch = [router, server](const Request& head) { return DispatchFor(*router, server, head); };
  http::TLSServer https(settings, cert.value.certPEM, cert.value.keyPEM,
                        securityHeaders([router](Request& r, Response& w) { router->serve(r, w); }));
  // Nothing runs in the background before the address is bound: a start
  // that fails there ends with nothing left to stop.
  if (base::Error e = https.Start()) return base::Error("HTTPS-Server startet nicht: " + e.text());

  Background background;
  background.every("Aufräumen der Sitzungen", std::chrono::milliseconds(0), std::chrono::minutes(10),
                   [server] { server->housekeeping(); });
  background.every("Paketprüfung", options.firstAptPass, std::chrono::minutes(30),
                   [server] { server->autoAptPass(); });
  background.every("Neuigkeiten", std::chrono::seconds(30), std::chrono::minutes(30),
                   [server] { server->newsPass(); });
  background.every("Online-Update", options.firstUpdatePass, std::chrono::hours(6),
                   [server] { server->updatePass(); });
  // A panel is idle most of the time, and the allocator keeps what a burst
  // of requests left behind in every thread's arena: a second without
  // requests after some hands it back.
  background.every("Speicher", std::chrono::seconds(1), std::chrono::seconds(1),
                   [&https, last = uint64_t{0}, trimmed = true]() mutable {
                     const uint64_t now = https.RequestsSeen();
                     if (now != last) {
                       last = now;
                       trimmed = false;
                     } else if (!trimmed) {
                       base::ReleaseFreedMemory();
                       trimmed = true;
                     }
                   });
  if (server->product().Tasks) server->product().Tasks(*server, background);
  stats::Start();
  base::Logf("{} {} (Stand {}) läuft auf https://{}", base::ProductName, base::BuildVersion, base::BuildLevel,
             settings.listen);
  base::Error e = https.Wait();
  background.stop();
  stats::Stop();
  if (!e) e = base::Error("Server beendet");
  return e;
}

}  // namespace web
