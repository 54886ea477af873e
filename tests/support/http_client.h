// A small HTTPS client for end-to-end tests (libcurl underneath). Keeps the
// cookies it receives and sends the panel's request header unless told not to.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testenv {

struct HttpReply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string header(const std::string& lowerName) const;   // first value
  std::vector<std::string> headerValues(const std::string& lowerName) const;
  std::string error;  // transport failure
};

// The "error" member of a JSON error reply; "" when there is none.
std::string ErrorOf(const HttpReply& r);

class HttpClient {
 public:
  explicit HttpClient(std::string base);  // "https://127.0.0.1:1234"
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply get(const std::string& path, const std::map<std::string, std::string>& headers = {});
  HttpReply post(const std::string& path, const std::string& body, const std::map<std::string, std::string>& headers = {});
  HttpReply request(const std::string& method, const std::string& path, const std::string& body,
                    const std::map<std::string, std::string>& headers);

  bool panelHeader = true;  // send X-Requested-With: panel
  std::map<std::string, std::string> cookies;

 private:
  std::string base_;
  void* curl_;
};

}  // namespace testenv
