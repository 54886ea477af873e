// A small HTTPS server on 127.0.0.1 for tests of the agent's downloads: its
// own self-signed certificate for 127.0.0.1 (trusted through SSL_CERT_FILE),
// one connection at a time, answers from a handler.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/testenv.h"

namespace testenv {

class HttpsServer {
 public:
  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;                   // no Content-Length, chunked encoding
    std::chrono::milliseconds delay{0};     // before the first byte
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;  // https://127.0.0.1:<port><path>
  const std::string& certFile() const { return cert_; }
  std::vector<Request> requests() const;

 private:
  void serve();
  void answer(int fd);

  TempDir dir_;
  std::string cert_, key_;
  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  bool stopping_ = false;
};

// Points SSL_CERT_FILE at a server's certificate for the life of the value.
class TrustCert {
 public:
  explicit TrustCert(const std::string& certFile);
  ~TrustCert();
  TrustCert(const TrustCert&) = delete;
  TrustCert& operator=(const TrustCert&) = delete;

 private:
  std::string previous_;
  bool had_ = false;
};

}  // namespace testenv
