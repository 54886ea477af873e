// A raw TLS client for tests that need to misbehave: send half a request,
// stall, trickle bytes, read what comes until the server closes.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testenv {

struct RawTLSOptions {
  bool handshake = true;
  // No TLS 1.3 session tickets arrive after the handshake, so the socket
  // turns readable only with the reply.
  bool tls12 = false;
  std::string source;  // local IPv4 address to connect from ("127.0.0.2"); "" any
  std::string ciphers;  // the TLS 1.2 suites offered (OpenSSL's names); "" the library's
};

class RawTLS {
 public:
  // To 127.0.0.1:port.
  explicit RawTLS(int port, bool handshake = true, bool tls12 = false);
  RawTLS(int port, const RawTLSOptions& opts);
  ~RawTLS();
  RawTLS(const RawTLS&) = delete;
  RawTLS& operator=(const RawTLS&) = delete;

  bool ok() const { return connected_; }
  int fd() const { return fd_; }
  // The suite the handshake agreed on.
  std::string cipher() const;
  bool send(const std::string& s);
  // Everything until the server closes (or 10 s pass); closed tells which.
  std::string readToEnd(bool& closed);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

}  // namespace testenv
