// The HTTPS server underneath every handler: TLS 1.2 and newer, HTTP/1.1
// with keep-alive. Connections wait on a few I/O threads without costing a
// thread of their own; each request's handler runs on a worker thread of a
// pool that grows past its size when handlers take long, up to a bound, so
// one slow handler never holds up another connection, and one client
// address can hold only a share of the workers. Handlers read the body and
// write the reply through web::Request and web::Response, blocking only their
// own worker, with backpressure both ways so large uploads and downloads
// never sit in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/message.h"

namespace web::http {

struct ServerSettings {
  // "host:port", "[v6]:port", or ":port" for every IPv4 and IPv6 address.
  std::string listen;
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};  // also bounds the TLS handshake
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};       // between kept-alive requests
  // A request body that sends no byte for this long ends the connection;
  // bodies that keep moving may take as long as they need.
  std::chrono::milliseconds bodyIdleTimeout{std::chrono::seconds(60)};
  size_t maxHeaderBytes = 1 << 20;
  unsigned ioThreads = 0;  // 0: one per processor core
  // Worker threads the pool grows to freely (0: one per core, at least 4);
  // beyond that it adds threads only for workers caught in long handlers.
  unsigned workers = 0;
  // The pool's hard bound on threads (0: kMaxWorkers); requests beyond it
  // wait for a worker.
  unsigned maxWorkers = 0;
  // Requests one client address (an IPv6 client by its /64) may have in
  // progress at once (0: 32); a request beyond that is answered 503 and
  // its connection closed.
  unsigned requestsPerClient = 0;
};

class TLSServer {
 public:
  TLSServer(ServerSettings settings, std::string certPEM, std::string keyPEM, Handler handler);
  ~TLSServer();  // stops
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // Loads the certificate, binds the listener and starts serving on
  // background threads.
  base::Error Start();
  // The bound port (useful after listening on port 0).
  int Port() const;
  // Blocks until Stop or until the listener fails; returns the listener's
  // error, none after Stop.
  base::Error Wait();
  // Closes the listener and every connection, waits for running handlers to
  // return and ends the threads. Safe from any thread but a handler's own.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves until the listener fails; returns only with an error.
base::Error ListenAndServeTLS(const ServerSettings& settings, const std::string& certPEM, const std::string& keyPEM,
                              Handler handler);

}  // namespace web::http
