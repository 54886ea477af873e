/*
 * Turns embedded front-end files and files on disk into HTTP replies. At startup index prepares
 * each embedded file's forms and ETags; per request staticHandler picks a file and a form, while
 * ServeFile opens a path and reads its metadata. Both routes end in serveContent, which sets
 * validators, checks preconditions, then ranges, and only then sends the status and body. The
 * order matters because headers must be complete before writeHeader. copyRange hides from it
 * whether the bytes lie in memory or are read from a descriptor.
 */
#include "web/static_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "web/accept_encoding.h"

namespace web {
namespace {

constexpr std::string_view kSpace = " \t";
// Upper limit for the buffer of one file reply; copyRange takes less when the first range it sends
// is shorter.
constexpr size_t kCopyBuffer = 256 * 1024;

// Reads up to n bytes at an offset; fewer only at the end of the content.
using ReadAt = std::function<base::Result<size_t>(int64_t offset, char* buf, size_t n)>;

// Where a reply's bytes come from: content held in memory goes out from
// where it lies; a file is read piece by piece into a buffer.
struct Source {
  // Being set is what selects memory, not being non-empty: an empty file held in memory still
  // counts as memory, and readAt is then not called.
  std::optional<std::string_view> memory;
  ReadAt readAt;
};

// Keeps the first 16 of the digest's 32 bytes, so a tag is 32 hex digits between quotes. The
// quotes belong to the value, as strongMatch and scanETag expect them.
std::string contentETag(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  return "\"" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16)) + "\"";
}

// Keys, names and bytes are views into the embedded files, so those must outlive the map. Hashing
// happens here once per form, not per request. A null list gives an empty map.
std::unordered_map<std::string_view, StaticFile> index(const std::vector<EmbeddedFile>* files) {
  std::unordered_map<std::string_view, StaticFile> out;
  if (!files) return out;
  for (const auto& f : *files) {
    StaticFile file{f.name, f.content, ContentTypeByName(f.name), contentETag(f.content), {}};
    // Brotli before gzip: where a client takes both, brotli's bytes are
    // the fewer (about a sixth less on the panel's scripts).
    if (!f.brotli.empty()) file.forms.push_back({"br", f.brotli, contentETag(f.brotli)});
    // Each compressed form gets a tag from its own bytes. With a shared tag, a cache could confirm
    // a brotli copy with a 304 meant for the plain one.
    if (!f.gzip.empty()) file.forms.push_back({"gzip", f.gzip, contentETag(f.gzip)});
    // The plain form must be added last and without condition: chooseForm takes forms.back() as
    // the plain bytes.
    file.forms.push_back({kIdentity, f.content, file.etag});
    // emplace keeps the first entry when a name occurs twice in the list.
    out.emplace(f.name, std::move(file));
  }
  return out;
}

// The form of a file that a request gets; null when it refuses every one.
const StaticForm* chooseForm(const Request& r, const StaticFile& f) {
  // A range request names bytes of the file as it is: ranges of a
  // compressed stream could not be decoded by a client that decodes as it
  // reads (every browser, curl), so it gets ranges of the plain bytes, with
  // the plain bytes' validators, whenever it accepts them.
  if (!r.headers.get("Range").empty() && EncodingWeight(r.headers, kIdentity) > 0) return &f.forms.back();
  // Offered in the order of forms, so the preference set up by index reaches ChooseEncoding.
  std::vector<std::string_view> codings;
  for (const StaticForm& form : f.forms) codings.push_back(form.coding);
  auto chosen = ChooseEncoding(r.headers, codings);
  if (!chosen) return nullptr;
  for (const StaticForm& form : f.forms) {
    if (form.coding == *chosen) return &form;
  }
  return nullptr;
}

// ---- validators and preconditions, after Go's net/http/fs.go ---------------

enum class Cond { None, True, False };

// One entity tag at the start of s (W/"x" or "x") and what follows it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // The results are views into the caller's string. For W/"x", "y" the tag is W/"x" and the rest
  // is , "y" with its comma, which anyETag skips. A malformed tag gives two empty views.
  s = base::Trim(s, kSpace);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // Needs at least the two quotes after the optional W/. The size test comes first, so s[start] is
  // not read past the end.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Spaces and control characters make the tag malformed; bytes from 0x80 up are accepted.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag begins with W, not with a quote, so it fails here even against an identical weak tag.
// An empty ETag matches nothing.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// Ignores the weakness mark on both sides: W/"x" and "x" match. That is enough for If-None-Match,
// which only asks whether a cached copy may still be used.
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a = a.substr(2);
  if (b.substr(0, 2) == "W/") b = b.substr(2);
  return a == b;
}

// Goes through a list of entity tags: true when "*" or a tag that match
// accepts is found, false at the end or at a malformed tag.
template <class F>
bool anyETag(std::string_view list, F&& match) {
  // Each round drops a comma or a whole tag from the front, so the loop ends. Empty list elements,
  // as in "a",,"b", are skipped.
  while (true) {
    list = base::Trim(list, kSpace);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list = list.substr(1);
      continue;
    }
    if (list[0] == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    if (match(tag)) return true;
    list = rest;
  }
}

// None means the header is absent, which lets serveContent go on to If-Unmodified-Since; False
// leads to 412. The comparison is strong, as the header demands the very same bytes.
Cond checkIfMatch(const Request& r, std::string_view etag) {
  std::string im = r.headers.get("If-Match");
  if (im.empty()) return Cond::None;
  return anyETag(im, [&](std::string_view tag) { return strongMatch(tag, etag); }) ? Cond::True : Cond::False;
}

// An unknown modification time or an unreadable date counts as no condition, so neither can cause
// a 412.
Cond checkIfUnmodifiedSince(const Request& r, int64_t modTime) {
  std::string ius = r.headers.get("If-Unmodified-Since");
  if (ius.empty() || modTime == 0) return Cond::None;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  return modTime <= *t ? Cond::True : Cond::False;
}

// The result is inverted: finding the tag makes the condition False, since the client asks for the
// content only if it has none of the listed versions.
Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  std::string inm = r.headers.get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return anyETag(inm, [&](std::string_view tag) { return weakMatch(tag, etag); }) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Request& r, int64_t modTime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ims = r.headers.get("If-Modified-Since");
  if (ims.empty() || modTime == 0) return Cond::None;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  // Equal times count as not modified; both sides are in whole seconds.
  return modTime <= *t ? Cond::False : Cond::True;
}

// Decides whether a range may be served: only False drops it, and the client then gets the whole
// content instead of a piece that does not fit its older copy. A tag must match strongly. Without
// a tag the value is read as a date.
Cond checkIfRange(const Request& r, std::string_view etag, int64_t modTime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ir = r.headers.get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::True : Cond::False;
  if (modTime == 0) return Cond::False;
  auto t = ParseHTTPDate(ir);
  // The date must be equal, not merely later: it serves as a validator for the copy the client
  // holds.
  return t && *t == modTime ? Cond::True : Cond::False;
}

void writeNotModified(Response& w) {
  w.header().remove("Content-Type");
  w.header().remove("Content-Length");
  w.header().remove("Content-Encoding");
  // The ETag is the more precise validator, so the date is left out when there is one.
  if (w.header().has("ETag")) w.header().remove("Last-Modified");
  w.writeHeader(304);
}

// ---- byte ranges ---------------------------------------------------------------

struct Range {
  int64_t start;
  int64_t length;
  std::string contentRange(int64_t size) const {
    // The end in the header is inclusive: start 0 and length 100 of 1000 bytes gives "bytes
    // 0-99/1000".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

std::optional<int64_t> parseNumber(std::string_view s) {
  // Eighteen digits at most stay below 10^18, which fits in int64_t, so the sum below cannot
  // overflow. Signs are refused by the digit check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Both errors end in 416, but only NoOverlap, a well-formed request beyond the content, also tells
// the client the size in Content-Range.
enum class RangeError { None, Invalid, NoOverlap };

// Appends the ranges in the order asked. With a size of 1000, "bytes=0-99,-50" gives start 0,
// length 100 and start 950, length 50. An absent header gives None and no ranges, which means the
// whole content. After Invalid, out may hold earlier ranges and must not be used.
RangeError parseRange(std::string_view s, int64_t size, std::vector<Range>& out) {
  if (s.empty()) return RangeError::None;
  if (s.substr(0, 6) != "bytes=") return RangeError::Invalid;
  bool noOverlap = false;
  for (const auto& piece : base::Split(s.substr(6), ",")) {
    std::string_view ra = base::Trim(piece, kSpace);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::Invalid;
    std::string_view first = base::Trim(ra.substr(0, dash), kSpace), last = base::Trim(ra.substr(dash + 1), kSpace);
    Range r{};
    if (first.empty()) {
      auto suffix = parseNumber(last);
      if (!suffix) return RangeError::Invalid;
      if (*suffix == 0) {  // the last zero bytes: nothing to send
        noOverlap = true;
        continue;
      }
      // A suffix longer than the content means all of it: "-5000" of 1000 bytes starts at 0. For
      // empty content n is 0 and nothing overlaps.
      int64_t n = std::min(*suffix, size);
      r.start = size - n;
      r.length = n;
      if (n == 0) {
        noOverlap = true;
        continue;
      }
    } else {
      auto start = parseNumber(first);
      if (!start) return RangeError::Invalid;
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = parseNumber(last);
        if (!end || *end < r.start) return RangeError::Invalid;
        // An end past the content is cut to the last byte: "900-2000" of 1000 bytes becomes 999 -
        // 900 + 1 = 100 bytes.
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // One range that can be served is enough; those out of reach are then left out without an error.
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

std::string randomBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Copies length bytes from offset; a short source aborts the reply (the
// client must not take a cut file for whole). buf is the file's buffer.
bool copyRange(Response& w, const Source& src, int64_t offset, int64_t length, std::vector<char>& buf) {
  if (src.memory) {
    // The headers already promise the full length, so a range outside the content aborts rather
    // than letting substr shorten it.
    if (offset < 0 || static_cast<size_t>(offset + length) > src.memory->size()) {
      w.abort();
      return false;
    }
    // write yields a true value on failure, so the result is turned round: copyRange returns true
    // when all was handed over.
    return !w.write(src.memory->substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  }
  // Sized to the range but at most kCopyBuffer, so a small file costs little; at least one byte,
  // so a zero length is valid too. The caller passes the same vector for every part, which lets
  // its memory be reused.
  buf.resize(static_cast<size_t>(std::clamp<int64_t>(length, 1, static_cast<int64_t>(kCopyBuffer))));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto got = src.readAt(offset, buf.data(), want);
    // Zero bytes read while length is still open means the file shrank after its size was taken.
    if (got.err || got.value == 0) {
      w.abort();
      return false;
    }
    if (w.write(std::string_view(buf.data(), got.value))) return false;
    offset += static_cast<int64_t>(got.value);
    length -= static_cast<int64_t>(got.value);
  }
  return true;
}

// size must be the number of bytes src can deliver, since every length and range is worked out
// from it. Preconditions come before ranges: a 304 or 412 must win over a 206 or 416.
void serveContent(Request& r, Response& w, const ContentMeta& meta, int64_t size, const Source& src) {
  const bool encoded = !meta.contentEncoding.empty();
  if (meta.modTime != 0) w.header().set("Last-Modified", HTTPDate(meta.modTime));
  if (!meta.etag.empty()) w.header().set("ETag", meta.etag);
  // Read back from the reply, so an ETag the caller set itself takes part in the checks when meta
  // has none.
  const std::string etag = w.header().get("ETag");

  Cond c = checkIfMatch(r, etag);
  // If-Unmodified-Since counts only when If-Match is absent, as the tag is the more exact of the
  // two.
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, meta.modTime);
  if (c == Cond::False) {
    w.writeHeader(412);
    return;
  }
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::False:
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return;
    case Cond::None:
      // Reached only without If-None-Match. When that header is present and no tag matches, the
      // date is not consulted and the content goes out.
      if (checkIfModifiedSince(r, meta.modTime) == Cond::False) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::True: break;
  }
  // For compressed bytes the range is dropped here, so parseRange finds nothing and the whole form
  // is sent.
  std::string rangeHeader = encoded ? "" : r.headers.get("Range");
  if (!rangeHeader.empty() && checkIfRange(r, etag, meta.modTime) == Cond::False) rangeHeader.clear();

  if (!meta.contentType.empty() && !w.header().has("Content-Type")) w.header().set("Content-Type", meta.contentType);
  // Kept for the heads of the parts, because a multipart reply replaces the Content-Type header
  // below.
  const std::string contentType = w.header().get("Content-Type");

  std::vector<Range> ranges;
  RangeError re = parseRange(rangeHeader, size, ranges);
  if (re != RangeError::None) {
    if (re == RangeError::NoOverlap) w.header().set("Content-Range", "bytes */" + std::to_string(size));
    PlainError(w, 416, re == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  int64_t total = 0;
  // Overlapping ranges count twice: 0-599 and 400-999 of 1000 bytes add up to 1200, and the client
  // gets a plain 200 with everything.
  for (const Range& ra : ranges) total += ra.length;
  if (total > size) ranges.clear();  // asking for more than the whole is not worth serving in pieces

  std::vector<char> buf;
  const bool head = r.method == "HEAD";
  if (encoded) {
    // The length is that of the compressed bytes given, so it is known.
    w.header().set("Content-Encoding", meta.contentEncoding);
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    if (!head) copyRange(w, src, 0, size, buf);
    return;
  }
  w.header().set("Accept-Ranges", "bytes");

  if (ranges.size() == 1) {
    const Range& ra = ranges[0];
    w.header().set("Content-Range", ra.contentRange(size));
    // Content-Length is left out when the caller has put its own Content-Encoding on the reply;
    // the same holds for the other replies below.
    if (!w.header().has("Content-Encoding")) w.header().set("Content-Length", std::to_string(ra.length));
    w.writeHeader(206);
    if (!head) copyRange(w, src, ra.start, ra.length, buf);
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    // All part heads are built before anything is sent, since Content-Length must cover them, the
    // ranges and the closing line.
    std::vector<std::string> partHeads;
    int64_t length = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary belongs to the delimiter, not to the part before it; the
      // first boundary has nothing before it and goes without.
      std::string h = (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) + "\r\n";
      if (!contentType.empty()) h += "Content-Type: " + contentType + "\r\n";
      h += "\r\n";
      length += static_cast<int64_t>(h.size()) + ranges[i].length;
      partHeads.push_back(std::move(h));
    }
    // With the 60 hex digits of the boundary this is 4 + 60 + 4 = 68 bytes.
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    length += static_cast<int64_t>(closing.size());
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    if (!w.header().has("Content-Encoding")) w.header().set("Content-Length", std::to_string(length));
    w.writeHeader(206);
    if (head) return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (w.write(partHeads[i])) return;
      // After a failed part nothing more may follow, or the next head would land where the client
      // expects content.
      if (!copyRange(w, src, ranges[i].start, ranges[i].length, buf)) return;
    }
    (void)w.write(closing);
    return;
  }
  if (!w.header().has("Content-Encoding")) w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (!head) copyRange(w, src, 0, size, buf);
}

// RFC 6266 with the RFC 5987 form for names beyond ASCII.
std::string contentDisposition(std::string_view name) {
  // Works byte by byte: for "ä.txt" the plain name is "__.txt" and the encoded one "%C3%A4.txt".
  // In the plain name quotes and backslashes are replaced, as they would end or escape the quoted
  // string.
  std::string plain, encoded;
  for (unsigned char c : name) {
    plain.push_back(c < 0x20 || c >= 0x7f || c == '"' || c == '\\' ? '_' : static_cast<char>(c));
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

overlayFS::overlayFS(const std::vector<EmbeddedFile>* top, const std::vector<EmbeddedFile>& base)
    : top_(index(top)), base_(index(&base)) {}

// The pointer leads into the overlay's own map, which does not change after construction, so it
// holds as long as the overlay lives.
const StaticFile* overlayFS::Open(std::string_view name) const {
  if (auto it = top_.find(name); it != top_.end()) return &it->second;
  if (auto it = base_.find(name); it != base_.end()) return &it->second;
  return nullptr;
}

// The handler shares ownership of the overlay, which keeps the StaticFile pointers below alive
// during a request.
Handler staticHandler(std::shared_ptr<const overlayFS> fs) {
  return [fs = std::move(fs)](Request& r, Response& w) {
    std::string_view name = r.path;
    if (!name.empty() && name[0] == '/') name = name.substr(1);
    // "/" and every path that names no file (deep links of the front end,
    // folders, unknown paths) get the front end itself.
    const StaticFile* f = name.empty() ? nullptr : fs->Open(name);
    // Looked up through the overlay too, so an edition's own index.html wins over the core's.
    if (!f) f = fs->Open("index.html");
    w.header().set("Cache-Control", "no-cache");
    if (!f) {
      PlainError(w, 404, "404 page not found");
      return;
    }
    // Set before the form is chosen, so the 406 carries it as well: that answer also depends on
    // Accept-Encoding.
    if (f->forms.size() > 1) w.header().set("Vary", "Accept-Encoding");
    const StaticForm* form = chooseForm(r, *f);
    if (!form) {
      PlainError(w, 406, "406 not acceptable");
      return;
    }
    // The modification time is 0, so there is no Last-Modified and the date conditions do not
    // apply; the form's ETag alone validates.
    ServeContent(r, w, form->bytes,
                 ContentMeta{f->contentType, form->etag, 0, form->coding == kIdentity ? "" : std::string(form->coding)});
  };
}

std::string ContentTypeByName(std::string_view name) {
  // The folder part goes first, so a dot in a folder name is not taken for an extension:
  // "v1.2/readme" has none. Only the last extension counts, and "a.tar.gz" gives application/gzip.
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = base::ToLower(name.substr(dot));
  static const std::unordered_map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".sql", "application/sql"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The content is not copied into the Source, so it must stay valid until this returns.
void ServeContent(Request& r, Response& w, std::string_view content, const ContentMeta& meta) {
  serveContent(r, w, meta, static_cast<int64_t>(content.size()), Source{content, {}});
}

base::Error ServeFile(Request& r, Response& w, const std::string& path, const ServeFileOptions& opts) {
  // O_NONBLOCK keeps open from waiting for a writer on a named pipe, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; both are then refused as not regular. O_NOFOLLOW concerns
  // only the last part of the path, not links among its folders.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (opts.noFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  // Closes the descriptor on every return from here on, the early error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error("open " + path + ": keine reguläre Datei");

  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  char etag[64];
  // Time and size in hex: 1700000000 seconds and 4096 bytes give "6553f100-1000", quotes included.
  // No content is read for it.
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime),
                static_cast<unsigned long long>(st.st_size));
  // The first change to the reply comes after the last error return, which leaves the reply
  // untouched for the caller's own error answer.
  if (!opts.downloadName.empty()) w.header().set("Content-Disposition", contentDisposition(opts.downloadName));
  ContentMeta meta{opts.contentType.empty() ? ContentTypeByName(path) : opts.contentType, etag, mtime};
  serveContent(r, w, meta, static_cast<int64_t>(st.st_size),
               Source{std::nullopt, [fd](int64_t offset, char* buf, size_t n) -> base::Result<size_t> {
                 while (true) {
                   // pread takes its offset with each call, so ranges in any order need no seek. A
                   // read interrupted by a signal is repeated.
                   ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
                   if (got >= 0) return static_cast<size_t>(got);
                   if (errno != EINTR) return base::Error("read: " + std::string(std::strerror(errno)));
                 }
               }});
  // Means only that a reply was begun: a 304, 412 or 416 and a body cut off midway end here too,
  // and the caller must not answer again.
  return {};
}

}  // namespace web
