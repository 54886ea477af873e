/*
 * Serves HTTPS on loopback from one background thread, with a certificate made on the spot and
 * replies from the test's handler. The constructor runs openssl, loads the files, listens and
 * starts serve(); that polls for connections and passes each to answer(), which does the
 * handshake, reads the request head, records it, asks the handler and writes the reply. mu_ guards
 * requests_ and stopping_. TrustCert points SSL_CERT_FILE at a certificate for as long as it
 * lives.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/process.h"
#include "base/text.h"

namespace testenv {
namespace {

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool sslWrite(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int length, so a piece is capped at 1 MiB and the loop goes on with the
    // rest.
    const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  // A client that gives up mid-body must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  cert_ = dir_.sub("cert.pem");
  key_ = dir_.sub("key.pem");
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  const auto made = base::RunProcess(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", cert_},
      opts);
  if (!made.failure.empty()) throw std::runtime_error("openssl req: " + made.output);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TLS context of the test server");
  }
  ctx_ = ctx;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server does not listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  ::shutdown(listen_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void HttpsServer::serve() {
  for (;;) {
    struct pollfd p = {listen_, POLLIN, 0};
    // The 100 ms limit bounds how long a stop can go unnoticed while no connection arrives.
    const int rc = ::poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
    }
    if (rc <= 0) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void HttpsServer::answer(int fd) {
  // A client that falls silent makes the read fail after 10 seconds; otherwise the thread, and the
  // destructor joining it, would wait on it.
  struct timeval tv = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    // What has arrived by then is still parsed, recorded and passed to the handler.
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  Request req;
  const std::vector<std::string> lines = base::Split(head.substr(0, head.find("\r\n\r\n")), "\r\n");
  if (!lines.empty()) {
    const std::vector<std::string> first = base::Fields(lines[0]);
    if (first.size() >= 2) req.path = first[1];
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Of a repeated header the last value stays.
    req.headers[base::ToLower(lines[i].substr(0, colon))] = std::string(base::TrimSpace(lines[i].substr(colon + 1)));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
  }
  // Called on the server thread with mu_ released, so a handler may call requests() and finds this
  // request in it. The next client waits until the handler and the delay are done.
  const Reply reply = handler_(req);
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  if (reply.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = sslWrite(ssl, out);
    constexpr size_t kChunk = 1 << 16;
    // A body of 70000 bytes goes out as chunks of 65536 and 4464, headed "10000" and "1170" in
    // hex.
    for (size_t at = 0; ok && at < reply.body.size(); at += kChunk) {
      const std::string_view piece = std::string_view(reply.body).substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      ok = sslWrite(ssl, size) && sslWrite(ssl, piece) && sslWrite(ssl, "\r\n");
    }
    // The zero chunk marks a complete body, so it is left out when a write failed; for an empty
    // body it is the only chunk.
    if (ok) (void)sslWrite(ssl, "0\r\n\r\n");
  } else {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (sslWrite(ssl, out)) (void)sslWrite(ssl, reply.body);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

TrustCert::TrustCert(const std::string& certFile) {
  // Set but empty differs from unset, so had_ keeps that for the destructor. The environment
  // belongs to the whole process, so nested objects must end in reverse order to restore it.
  if (const char* v = std::getenv("SSL_CERT_FILE")) {
    had_ = true;
    previous_ = v;
  }
  ::setenv("SSL_CERT_FILE", certFile.c_str(), 1);
}

TrustCert::~TrustCert() {
  if (had_) {
    ::setenv("SSL_CERT_FILE", previous_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace testenv
