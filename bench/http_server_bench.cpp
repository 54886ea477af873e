// Requests per second of the router, the panel's header wrapper and one
// cheap JSON route, in one thread and without network: the part of a
// request's cost that is not TLS and sockets (bench/http_bench.sh measures
// the whole server beside nginx).
#include <chrono>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "web/helpers.h"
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

int main() { return inProcess(); }
