// The HTTPS server underneath every handler: TLS 1.2 and newer, HTTP/1.1
// with keep-alive. Connections wait on a few I/O threads without costing a
// thread of their own, and the I/O threads read every request's head and,
// unless the route streams it (uploads), its body. A handler that does not
// block then runs right there; any other runs on a worker thread of a pool
// that grows past its size when handlers take long, up to a bound, so one
// slow handler never holds up another connection. One client address holds
// only a share of the workers; its further requests wait their turn. Workers
// write the reply and read a streamed body through web::Request and
// web::Response, blocking only themselves, with backpressure both ways so
// large uploads and downloads never sit in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/message.h"

namespace web::http {

// How one request is served, decided from its head before any body byte is
// read.
struct Dispatch {
  // The handler neither blocks nor computes for long (no agent call, no
  // disk, no key derivation): it runs on the I/O thread that read the
  // request, and its reply is collected in memory. Otherwise it runs on a
  // worker.
  bool nonBlocking = false;
  // The body is read on the I/O thread before the handler runs, up to this
  // many bytes (a longer one fails the handler's read and ends the
  // connection). 0: the body streams to the handler on its worker.
  size_t bufferBody = 0;
  // The time a buffered body may take as a whole; 0 leaves only the idle
  // time-out between its bytes.
  std::chrono::milliseconds bodyTime{0};
  // The most body the route takes. A chunk whose size would pass it fails
  // the handler's read at once. For a client that waits for "100 Continue"
  // before it sends its body, a declared body longer than this gets no go
  // ahead: the handler runs at once and its read fails, so the route
  // answers in its own words. Otherwise the go ahead comes with the head
  // only when continueAtHead is set (the request passed the route's whole
  // guard); else the handler runs first on a worker and the go ahead comes
  // when it reads the body, so a refusal arrives without the client having
  // sent anything.
  size_t maxBody = SIZE_MAX;
  bool continueAtHead = true;
};

struct ServerSettings {
  // "host:port", "[v6]:port", or ":port" for every IPv4 and IPv6 address.
  std::string listen;
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};  // also bounds the TLS handshake
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};       // between kept-alive requests
  // A request body that sends no byte for this long ends the connection;
  // bodies that keep moving may take as long as they need (see
  // Dispatch::bodyTime).
  std::chrono::milliseconds bodyIdleTimeout{std::chrono::seconds(60)};
  size_t maxHeaderBytes = 1 << 20;
  unsigned ioThreads = 0;  // 0: one per two processor cores, at least one
  // Worker threads the pool grows to freely (0: one per core, at least 4);
  // beyond that it adds threads only for workers caught in long handlers.
  unsigned workers = 0;
  // The pool's hard bound on threads (0: kMaxWorkers); requests beyond it
  // wait for a worker.
  unsigned maxWorkers = 0;
  // Requests one client (web::ClientGroup: an IPv6 client by its /64) may
  // have on workers at once (0: 32); the next ones wait in the client's
  // queue, and only when that is full too (0: 4 times as many) is a request
  // answered 503 and its connection closed.
  unsigned requestsPerClient = 0;
  unsigned queuedPerClient = 0;
  // Decides each request's Dispatch; absent: every request on a worker, its
  // body streamed.
  std::function<Dispatch(const Request& head)> dispatch = {};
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
  // Requests whose head was read so far; cheap enough to poll.
  uint64_t RequestsSeen() const;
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
