// A stand-in for the vendor's server on loopback: plain HTTP, one request
// per connection, answers set by the test for each path, every request
// recorded with its method and body.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

class FakeVendor {
 public:
  FakeVendor();
  ~FakeVendor();
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The answer for a path (without the query); unknown paths answer 404.
  // A delay holds the answer back that long, or until the client gives up.
  void answer(const std::string& path, int status, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // A redirect: the status (301, 302, …) with a Location header.
  void redirect(const std::string& path, int status, const std::string& location);
  void clear();

  struct Received {
    std::string method;
    std::string target;  // path and query
    std::string contentType;
    std::string body;
  };
  std::vector<Received> received() const;
  // Request targets (path and query) in the order they came.
  std::vector<std::string> requests() const;
  size_t count(const std::string& pathPrefix) const;

 private:
  struct Answer {
    int status = 404;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::string location;
  };
  void serve();
  void handle(int fd);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Received> received_;
  std::thread thread_;
};

}  // namespace testenv
