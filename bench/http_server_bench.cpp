// The HTTPS server with the router and one cheap JSON route, as
// bench/http_bench.sh measures it with wrk beside nginx.
//
//   http_server_bench --serve PORTFILE [IO-THREADS]
//                                        serves on a free loopback port (written
//                                        to PORTFILE) until SIGTERM or SIGINT
//   http_server_bench                    requests per second of router and
//                                        reply alone, without network
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/json.h"
#include "support_tempdir.h"
#include "web/cert.h"
#include "web/helpers.h"
#include "web/security_headers.h"
#include "web/http/server.h"
#include "web/router.h"
#include "web/security_headers.h"

namespace {

void routes(web::Router& r) {
  r.handle("GET /api/health", [](web::Request&, web::Response& w) {
    web::writeJSON(w, 200, base::json::Object().set("ok", true).set("version", std::string("0.22.2")).set("level", std::string("32")));
  });
  r.handle("GET /", [](web::Request&, web::Response& w) { (void)w.write("index"); });
}

// What the panel's wrapper adds to every reply.
web::Handler withHeaders(web::Router& r) {
  return web::securityHeaders([&r](web::Request& q, web::Response& w) { r.serve(q, w); });
}

int serve(const std::string& portFile, unsigned ioThreads) {
  bench::TempDir etc;
  ::setenv("PANEL_ETC", etc.path().c_str(), 1);
  auto pair = web::loadOrCreateCert();
  if (pair.err) {
    std::fprintf(stderr, "%s\n", pair.err.text().c_str());
    return 1;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts

  web::Router router;
  routes(router);
  web::http::ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  settings.ioThreads = ioThreads;
  web::http::TLSServer server(settings, pair.value.certPEM, pair.value.keyPEM, withHeaders(router));
  if (base::Error e = server.Start()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  {
    std::ofstream out(portFile + ".tmp");
    out << server.Port() << "\n";
  }
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}

struct NullSink : web::ResponseSink {
  size_t bytes = 0;
  base::Error start(int, const web::Headers& h, int64_t) override {
    bytes += h.all().size();
    return {};
  }
  base::Error body(std::string_view d) override {
    bytes += d.size();
    return {};
  }
  base::Error finish() override { return {}; }
};

int inProcess() {
  web::Router router;
  routes(router);
  web::Handler h = withHeaders(router);
  NullSink sink;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  long n = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; ++i, ++n) {
      web::Request r;
      r.method = "GET";
      r.target = r.rawPath = r.path = "/api/health";
      r.headers.add("Host", "127.0.0.1");
      web::Response w(&sink);
      h(r, w);
      (void)w.finish();
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("http: Router und JSON-Antwort ohne Netz: %.0f Anfragen/s (ein Thread)\n", static_cast<double>(n) / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") return serve(argv[2], argc > 3 ? std::stoul(argv[3]) : 0);
  return inProcess();
}
