// A ResponseSink that records what a handler sent, for tests that run
// handlers and the router without a network.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "web/message.h"

namespace testenv {

class ResponseRecorder : public web::ResponseSink {
 public:
  base::Error start(int s, const web::Headers& h, int64_t length) override {
    ++starts;
    status = s;
    headers = h;
    contentLength = length;
    return {};
  }
  base::Error body(std::string_view data) override {
    chunks.emplace_back(data);
    text.append(data);
    return {};
  }
  base::Error flush() override {
    ++flushes;
    return {};
  }
  base::Error finish() override {
    ++finishes;
    return {};
  }
  void abort() override { aborted = true; }

  int starts = 0;
  int status = 0;
  web::Headers headers;
  int64_t contentLength = -2;
  std::vector<std::string> chunks;
  std::string text;
  int flushes = 0;
  int finishes = 0;
  bool aborted = false;
};

// A body source that hands out a text in pieces of at most step bytes.
class PieceSource : public web::BodySource {
 public:
  PieceSource(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

// A request as the HTTP layer would hand it over.
inline web::Request MakeRequest(const std::string& method, const std::string& target) {
  web::Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  std::string decoded;
  for (size_t i = 0; i < r.rawPath.size(); ++i) {
    if (r.rawPath[i] == '%' && i + 2 < r.rawPath.size()) {
      decoded.push_back(static_cast<char>(std::stoi(r.rawPath.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(r.rawPath[i]);
    }
  }
  r.path = decoded;
  r.remoteAddr = "192.0.2.7:40000";
  return r;
}

}  // namespace testenv
