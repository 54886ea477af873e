// Reading multipart/form-data bodies as they arrive: one part after the
// other, each part's content in pieces, so an upload of gigabytes costs one
// fixed buffer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/message.h"

namespace web {

// "multipart/form-data; boundary=x" as type (lower case) and parameters
// (names in lower case, quoted values unquoted, RFC 2231 values decoded).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
base::Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a multipart/form-data request.
base::Result<std::string> MultipartBoundary(const Request& r);

struct MultipartPart {
  std::string name;      // the form field's name
  // The last element of the file name the client sent ("" for plain fields,
  // and for the names "." and ".."); still to be checked before it names a file.
  std::string filename;
  Headers headers;
  std::string contentType() const { return headers.get("Content-Type"); }
};

class MultipartReader {
 public:
  // Where the body comes from; 0 at its end.
  using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

  MultipartReader(Source source, std::string boundary);
  // Over the body of a request (its limit applies).
  MultipartReader(Request& r, std::string boundary);

  // Moves to the next part, skipping what is left of the current one; null
  // after the last part.
  base::Result<const MultipartPart*> next();
  // Content of the current part; 0 at its end.
  base::Result<size_t> read(char* buf, size_t n);
  // The rest of the current part; an error when it is longer than limit.
  base::Result<std::string> readAll(size_t limit);

  static constexpr size_t kMaxHeaderBytes = 64 * 1024;

 private:
  size_t available() const { return end_ - start_; }
  base::Error fill();
  base::Error ensure(size_t n);  // at least n bytes unless the body ends first
  base::Error findFirstBoundary(bool& final);
  base::Error afterDelimiter(bool& final);
  base::Error readHeaders();
  // Whether the delimiter at the window's start is followed by what a
  // boundary line needs ("--" or blanks and a line end). Fills as needed.
  base::Result<bool> delimiterIsBoundary();

  Source source_;
  std::string boundary_;
  std::string dashBoundary_;  // "--" boundary
  std::string delimiter_;     // line end, "--", boundary
  std::string nl_ = "\r\n";
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  enum class State { Start, InPart, Done } state_ = State::Start;
  bool partDone_ = false;
  MultipartPart part_;
};

// Streams the current part into a new file (created exclusively with the
// mode, never through a link); at most maxBytes when that is not negative.
// On any failure the partial file is removed. Returns the bytes written.
base::Result<int64_t> SavePart(MultipartReader& reader, const std::string& path, mode_t mode = 0600,
                               int64_t maxBytes = -1);

}  // namespace web
