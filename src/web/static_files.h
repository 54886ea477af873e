// The embedded front end and files from disk as HTTP replies: content types
// from file names, validators, conditional and byte-range requests the way
// Go's http.FileServer answers them, and bodies that stream instead of
// sitting in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "web/embedded.h"
#include "web/message.h"

namespace web {

// One form of a file's bytes: the plain content or the content compressed.
struct StaticForm {
  std::string_view coding;  // "identity", "br", "gzip"
  std::string_view bytes;
  std::string etag;  // strong, from these bytes' SHA-256
};

// One file of a front-end tree with what its replies need.
struct StaticFile {
  std::string_view name;
  std::string_view content;
  std::string contentType;
  std::string etag;  // strong, from the content's SHA-256
  // Every form the file can go out in, the smaller first and the plain
  // content last; just the plain one when compressing did not pay.
  std::vector<StaticForm> forms;
};

// The edition's files laid over the core's: a name the edition holds hides
// the core's file of that name.
class overlayFS {
 public:
  // top may be null (an edition without files of its own).
  overlayFS(const std::vector<EmbeddedFile>* top, const std::vector<EmbeddedFile>& base);

  // The top tree's file when it holds the name, else the base tree's; null
  // when neither does.
  const StaticFile* Open(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, StaticFile> top_;
  std::unordered_map<std::string_view, StaticFile> base_;
};

// The front end's catch-all, registered under "GET /": a path naming a file
// of the overlay gets that file, every other path index.html (deep links of
// the single-page front end); always with Cache-Control: no-cache. A file
// with compressed forms goes out in the one the request's Accept-Encoding
// prefers (with Vary: Accept-Encoding and that form's own ETag), as plain
// bytes when the request names none, and 406 when it refuses all. A range
// request gets ranges of the plain bytes (see the handler for why).
Handler staticHandler(std::shared_ptr<const overlayFS> fs);

// The content type for a file name's extension ("text/javascript;
// charset=utf-8" for app.js); "application/octet-stream" when unknown.
std::string ContentTypeByName(std::string_view name);

// What a reply states about its content beside the bytes.
struct ContentMeta {
  std::string contentType;  // "" leaves the header as the caller set it
  std::string etag;         // quoted, e.g. "\"abc\""; "" for none
  int64_t modTime = 0;      // Unix seconds; 0 when unknown
  // The content coding of the bytes given ("gzip", "br"); "" for plain
  // bytes. Compressed bytes are always sent whole: a byte range of them is
  // no use to a client that decodes as it reads.
  std::string contentEncoding = "";
};

// Answers GET and HEAD for content held in memory, with conditional
// requests (304, 412) and byte ranges (206, 416).
void ServeContent(Request& r, Response& w, std::string_view content, const ContentMeta& meta);

struct ServeFileOptions {
  std::string contentType;   // "" takes it from the file name
  std::string downloadName;  // set: Content-Disposition attachment under this name
  bool noFollow = true;      // refuse a symbolic link as the file itself
};

// Streams a regular file from disk like ServeContent, in pieces, so a file
// of any size costs a fixed buffer. When the file cannot be opened or is not
// a regular file nothing is written and the error comes back for the caller
// to answer in its own format (base::IsNotExist tells a missing file).
base::Error ServeFile(Request& r, Response& w, const std::string& path, const ServeFileOptions& opts = {});

}  // namespace web
