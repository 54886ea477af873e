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

  // Reads up to n body bytes; fails once more than bodyLimit bytes arrive
  // (at once when the declared length is larger).
  base::Result<size_t> readBody(char* buf, size_t n);
  // The whole body; fails when it exceeds the limit.
  base::Result<std::string> readAll();
  int64_t contentLength() const;  // -1 when unknown

  void setBodySource(BodySource* src) { body_ = src; }

 private:
  BodySource* body_ = nullptr;
  size_t bodyRead_ = 0;
  bool limitHit_ = false;
};

// Where a response goes. Implemented by the HTTP layer (and by tests).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once before any body byte. contentLength -1 means unknown: the
  // layer then streams the body in chunks. Content-Length and
  // Transfer-Encoding are the layer's business and not among the headers.
  virtual base::Error start(int status, const Headers& headers, int64_t contentLength) = 0;
  virtual base::Error body(std::string_view data) = 0;
  // Pushes what the layer holds back to the client now.
  virtual base::Error flush() { return {}; }
  virtual base::Error finish() = 0;
  // The response cannot be completed (a handler failed mid-stream or wrote
  // less than it declared): the client must not take it for whole, so the
  // connection ends without the closing frame.
  virtual void abort() {}
};

class Response {
 public:
  explicit Response(ResponseSink* sink, bool headRequest = false) : sink_(sink), head_(headRequest) {}

  Headers& header() { return headers_; }
  // Fixes the status; later calls are ignored like repeated WriteHeader.
  void writeHeader(int status);
  // Body bytes; small bodies are collected and sent with a length, larger
  // ones and those whose Content-Length was set stream. Writing implies
  // status 200.
  base::Error write(std::string_view data);
  // Sends everything so far and switches to streaming.
  base::Error flush();
  // Ends the response (the router calls it after the handler). A declared
  // Content-Length that the body fell short of aborts instead.
  base::Error finish();
  // Ends the response as broken (see ResponseSink::abort).
  void abort();
  // Forgets status, headers and collected body while nothing has reached
  // the sink, so an error reply can take their place; false once it has.
  bool reset();

  int status() const { return status_; }
  bool headerWritten() const { return status_ != 0; }
  bool started() const { return started_; }
  bool finished() const { return finished_; }
  size_t bytesWritten() const { return written_; }
  bool headRequest() const { return head_; }

  // Collected bodies up to this size go out with a Content-Length.
  static constexpr size_t kBufferLimit = 64 * 1024;

 private:
  base::Error startSink(int64_t length);
  base::Error startStreaming();
  int64_t declaredLength() const;

  ResponseSink* sink_;
  bool head_;
  Headers headers_;
  int status_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::string pending_;
  size_t written_ = 0;
  int64_t declared_ = -1;  // the Content-Length in force once started
};

// Whether a reply with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowedForStatus(int status);

using Handler = std::function<void(Request&, Response&)>;

// A short plain-text reply such as "404 page not found".
void PlainError(Response& w, int status, std::string_view text);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HTTPDate(int64_t unixSeconds);
// The three date forms HTTP/1.1 accepts (RFC 1123, RFC 850, asctime).
std::optional<int64_t> ParseHTTPDate(std::string_view text);
// "Not Found" for 404; "" for a status without a name.
std::string StatusText(int status);

}  // namespace web
