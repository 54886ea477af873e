// A stand-in for the vendor's server on loopback: plain HTTP, one request
// per connection, answers set by the test for each path, every request
// target recorded.
#pragma once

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
  void answer(const std::string& path, int status, std::string body);
  void clear();
  // Request targets (path and query) in the order they came.
  std::vector<std::string> requests() const;
  size_t count(const std::string& pathPrefix) const;

 private:
  void serve();
  void handle(int fd);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testenv
