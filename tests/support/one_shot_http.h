// A stand-in HTTP server on loopback that answers exactly one request with
// a fixed raw reply and keeps what it was asked.
#pragma once

#include <string>
#include <thread>

namespace testenv {

class OneShotHTTP {
 public:
  explicit OneShotHTTP(std::string reply);
  ~OneShotHTTP();
  OneShotHTTP(const OneShotHTTP&) = delete;
  OneShotHTTP& operator=(const OneShotHTTP&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  // The request's head as it came in; read it after the reply was sent.
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace testenv
