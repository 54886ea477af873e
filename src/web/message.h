// The request and response that route handlers see. They carry no trace of
// the HTTP library underneath (which lives in web/http/ alone): handlers read
// headers, cookies, the query, path parameters and a capped body, and write a
// status, headers and a body that may stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace web {

// Header names compare without regard to case; several values per name keep
// their order.
class Headers {
 public:
  // The first value, "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces all values
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Where a request's body comes from. read returns 0 at the end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

// Default cap of a request body (Conventions: 1 MiB unless a route says otherwise).
inline constexpr size_t kDefaultBodyLimit = 1 << 20;

class Request {
 public:
  std::string method;      // "GET", "POST", …
  std::string target;      // as sent: path and query
  std::string path;        // the path, percent-decoded
  std::string rawPath;     // the path as sent, without the query
  std::string rawQuery;    // after "?", as sent
  Headers headers;
  std::string remoteAddr;  // "203.0.113.5:51234" or "[2001:db8::1]:51234"
  std::map<std::string, std::string> params;  // path parameters of the matched pattern
  size_t bodyLimit = kDefaultBodyLimit;       // set by the router from the route
  std::string user;  // the logged-in user, set by the session guard only

  // The first value of a query parameter, "" when absent.
  std::string query(std::string_view name) const;
  std::vector<std::string> queryValues(std::string_view name) const;
  // The value of the first cookie of that name.
  std::optional<std::string> cookie(std::string_view name) const;
  std::string param(const std::string& name) const;
  // The client's address without port and brackets.
  std::string clientIP() const;

  // Reads up to n body bytes; fails once more than bodyLimit bytes arrive.
  base::Result<size_t> readBody(char* buf, size_t n);
  // The whole body; fails when it exceeds the limit.
  base::Result<std::string> readAll();
  int64_t contentLength() const;  // -1 when unknown

  void setBodySource(BodySource* src) { body_ = src; }

 private:
  BodySource* body_ = nullptr;
  size_t bodyRead_ = 0;
};

// Where a response goes. Implemented by the HTTP layer (and by tests).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once before any body byte. contentLength -1 means unknown: the
  // layer then streams the body in chunks.
  virtual base::Error start(int status, const Headers& headers, int64_t contentLength) = 0;
  virtual base::Error body(std::string_view data) = 0;
  virtual base::Error finish() = 0;
};

class Response {
 public:
  explicit Response(ResponseSink* sink, bool headRequest = false) : sink_(sink), head_(headRequest) {}

  Headers& header() { return headers_; }
  // Fixes the status; later calls are ignored like repeated WriteHeader.
  void writeHeader(int status);
  // Body bytes; small bodies are collected and sent with a length, larger
  // ones stream. Writing implies status 200.
  base::Error write(std::string_view data);
  // Sends everything so far and switches to streaming.
  base::Error flush();
  // Ends the response (the router calls it after the handler).
  base::Error finish();

  int status() const { return status_; }
  bool headerWritten() const { return status_ != 0; }
  bool started() const { return started_; }
  size_t bytesWritten() const { return written_; }

 private:
  base::Error startStreaming(int64_t contentLength);

  ResponseSink* sink_;
  bool head_;
  Headers headers_;
  int status_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::string pending_;
  size_t written_ = 0;
};

using Handler = std::function<void(Request&, Response&)>;

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HTTPDate(int64_t unixSeconds);
std::string StatusText(int status);

}  // namespace web
