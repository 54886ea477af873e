/*
 * Parses Content-Type style header values and cuts a multipart body into parts through one sliding
 * window over a byte source. Bytes enter through fill(), which appends to buf_, and leave as
 * start_ moves towards end_. The first boundary fixes the line end for the whole body, and with it
 * the delimiter that read() searches for. A caller obtains the boundary, builds a reader, then
 * alternates next() with read(), readAll() or SavePart(). Because fill() shifts the window, any
 * view into buf_ must be rebuilt after a call that may fill.
 */
#include "web/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/text.h"

namespace web {
namespace {

constexpr std::string_view kBlank = " \t";
constexpr size_t kWindow = 64 * 1024;
constexpr size_t kMaxBoundary = 70;  // RFC 2046
constexpr size_t kMaxPadding = 1024;  // blanks allowed after a boundary

base::Error malformed(std::string_view why) { return base::Error("ungültige Multipart-Daten: " + std::string(why)); }

// The zero test is needed because strchr also matches the terminating NUL of its string, which
// would make a NUL byte count as special.
bool isSpecial(unsigned char c) { return c != 0 && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

// Takes an unsigned char so that bytes from 0x80 up compare as large values and are refused, along
// with controls, space and DEL.
bool isMimeTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return !isSpecial(c);
}

// Cuts the longest run of token characters off the front of s. The result is a view into the same
// memory; it is empty, with s unchanged, when the first character is no token character.
std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isMimeTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// Takes a bare token or a quoted string from the front of s and leaves s just behind it. An empty
// bare value is an error, while "" in quotes is a valid empty value.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s[0] != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Only a special character is escaped: browsers send the backslashes
    // of a Windows path (C:\Users\x\a.txt) as they are.
    if (c == '\\' && i + 1 < s.size() && isSpecial(static_cast<unsigned char>(s[i + 1]))) c = s[++i];
    // A quoted value may not span lines, so a raw CR or LF fails the whole value.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// charset'language'percent-encoded (RFC 2231); only UTF-8 and ASCII are taken.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // For UTF-8''a%20b.txt the two quotes enclose an empty language, which is ignored, and the rest
  // decodes to "a b.txt".
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return base::PercentDecode(v.substr(q2 + 1));
}

// Cuts at both kinds of slash, whatever system the client runs on: C:\dir\a.txt and dir/a.txt both
// give a.txt. A name ending in a slash gives "".
std::string lastPathElement(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  if (name == "." || name == "..") return "";
  return std::string(name);
}

}  // namespace

// Parses in two passes: first the parameters are collected in raw under the keys as sent (in lower
// case), then encoded and split forms are folded into mt.params under their plain names. Any
// syntax error fails the whole value.
base::Result<MediaType> ParseMediaType(std::string_view value) {
  static const char* kBad = "ungültiger Medientyp";
  MediaType mt;
  std::string_view s = base::Trim(value, kBlank);
  std::string_view type = consumeToken(s);
  if (type.empty()) return base::Error(kBad);
  std::string full(type);
  // The subtype is optional because readHeaders() also parses Content-Disposition here, whose type
  // is a lone word such as form-data.
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    std::string_view sub = consumeToken(s);
    if (sub.empty()) return base::Error(kBad);
    full += "/" + std::string(sub);
  }
  mt.type = base::ToLower(full);

  std::map<std::string, std::string> raw;
  while (true) {
    s = base::TrimLeft(s, kBlank);
    if (s.empty()) break;
    if (s[0] != ';') return base::Error(kBad);
    s.remove_prefix(1);
    s = base::TrimLeft(s, kBlank);
    if (s.empty()) break;  // a trailing ";"
    std::string key = base::ToLower(consumeToken(s));
    if (key.empty()) return base::Error(kBad);
    s = base::TrimLeft(s, kBlank);
    if (s.empty() || s[0] != '=') return base::Error(kBad);
    s.remove_prefix(1);
    s = base::TrimLeft(s, kBlank);
    auto v = consumeValue(s);
    if (!v) return base::Error(kBad);
    // Repeated names are refused, so Name=a; name=b fails. name and name* are different keys and
    // may appear together.
    if (!raw.emplace(key, *v).second) return base::Error(kBad);
  }

  // Plain values first, then the RFC 2231 forms, which win.
  for (const auto& [k, v] : raw)
    if (k.find('*') == std::string::npos) mt.params[k] = v;
  for (const auto& [k, v] : raw) {
    size_t star = k.find('*');
    if (star == std::string::npos) continue;
    // This variable does not get in the way of base::PercentDecode below, since lookup of a name
    // before :: ignores variables.
    std::string base = k.substr(0, star);
    if (k == base + "*") {
      // If decoding fails, a plain parameter of the same name stays in force.
      if (auto d = decodeExtValue(v)) mt.params[base] = *d;
      continue;
    }
    // Only piece 0 starts the joining, so later pieces are not handled on their own and pieces
    // without a beginning are dropped.
    if (k != base + "*0" && k != base + "*0*") continue;
    // Continuations: name*0, name*1, … each optionally encoded.
    std::string joined;
    bool ok = true;
    // Joins pieces in numeric order until a number is missing: filename*0=a; filename*1=.txt gives
    // filename=a.txt, while a filename*3 after that would be ignored. Counting is needed because
    // the map sorts *10 before *2.
    for (int i = 0;; ++i) {
      std::string plainKey = base + "*" + std::to_string(i);
      if (auto it = raw.find(plainKey); it != raw.end()) {
        joined += it->second;
      } else if (auto enc = raw.find(plainKey + "*"); enc != raw.end()) {
        // Only the first piece carries the charset and language prefix; later encoded pieces are
        // bare percent-encoding.
        std::optional<std::string> d = i == 0 ? decodeExtValue(enc->second) : base::PercentDecode(enc->second);
        if (!d) {
          ok = false;
          break;
        }
        joined += *d;
      } else {
        break;
      }
    }
    if (ok) mt.params[base] = joined;
  }
  return mt;
}

// Refuses an empty or overlong boundary, which also bounds the delimiter the reader has to keep in
// its window.
base::Result<std::string> MultipartBoundary(const Request& r) {
  std::string ct = r.headers.get("Content-Type");
  auto mt = ParseMediaType(ct);
  if (mt.err || mt.value.type != "multipart/form-data") {
    return base::Error("Anfrage ist kein multipart/form-data");
  }
  auto it = mt.value.params.find("boundary");
  if (it == mt.value.params.end() || it->second.empty() || it->second.size() > kMaxBoundary) {
    return base::Error("multipart/form-data ohne gültige Grenze (boundary)");
  }
  return it->second;
}

// The initialisers rely on the members' declaration order: boundary_ is set before dashBoundary_
// and buf_ use it, and the parameter is already moved from by then. The buffer exceeds kWindow so
// that a delimiter with its padding fits as well.
MultipartReader::MultipartReader(Source source, std::string boundary)
    : source_(std::move(source)),
      boundary_(std::move(boundary)),
      dashBoundary_("--" + boundary_),
      buf_(kWindow + boundary_.size() + kMaxPadding + 16) {}

// The source holds a reference to r, so the request must outlive the reader.
MultipartReader::MultipartReader(Request& r, std::string boundary)
    : MultipartReader([&r](char* buf, size_t n) { return r.readBody(buf, n); }, std::move(boundary)) {}

// Makes at most one call to the source, after moving the unread bytes to the front of the buffer.
// It may add fewer bytes than a caller needs, hence the loop in ensure(). The invariant start_ <=
// end_ <= buf_.size() holds throughout.
base::Error MultipartReader::fill() {
  if (eof_) return {};
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, available());
    end_ -= start_;
    start_ = 0;
  }
  // With a full buffer the source must not be asked: a read of 0 bytes would look like the end of
  // the body.
  if (end_ == buf_.size()) return {};
  auto got = source_(buf_.data() + end_, buf_.size() - end_);
  if (got.err) return got.err;
  if (got.value == 0) {
    eof_ = true;
  } else {
    end_ += got.value;
  }
  return {};
}

base::Error MultipartReader::ensure(size_t n) {
  // Without this cap a request larger than the buffer would loop forever, as fill() adds nothing
  // once the buffer is full. Callers must still check available(), because the body may end early.
  n = std::min(n, buf_.size());
  while (available() < n && !eof_) {
    if (base::Error e = fill()) return e;
  }
  return {};
}

// Skips the preamble line by line until a line starts with the dashed boundary, and leaves start_
// at the first header line. When the first boundary is already the closing one, final is set and
// the body has no parts.
base::Error MultipartReader::findFirstBoundary(bool& final) {
  bool lineStart = true;
  while (true) {
    if (base::Error e = ensure(dashBoundary_.size() + 2)) return e;
    std::string_view w(buf_.data() + start_, available());
    if (w.empty()) return malformed("keine Grenze gefunden");
    if (lineStart && w.substr(0, dashBoundary_.size()) == dashBoundary_) {
      size_t i = dashBoundary_.size();
      if (w.substr(i, 2) == "--") {
        final = true;
        return {};
      }
      size_t j = i;
      while (j < w.size() && j < i + kMaxPadding && (w[j] == ' ' || w[j] == '\t')) {
        ++j;
        // The padding reached the end of the window, so more is loaded before judging what follows
        // it. j stays valid because it counts from start_, but w has to be rebuilt.
        if (j == w.size()) {
          if (base::Error e = ensure(j + 2)) return e;
          w = std::string_view(buf_.data() + start_, available());
        }
      }
      if (w.substr(j, 2) == "\r\n") {
        // The line end seen here is the one expected after every later boundary.
        nl_ = "\r\n";
        start_ += j + 2;
      } else if (w.substr(j, 1) == "\n") {
        nl_ = "\n";
        start_ += j + 1;
      } else {
        j = 0;  // "--boundary" followed by other text: an ordinary preamble line
      }
      // A match leaves j at least as long as dashBoundary_, so 0 can stand for "no boundary".
      if (j) {
        delimiter_ = nl_ + dashBoundary_;
        return {};
      }
    }
    const void* lf = std::memchr(w.data(), '\n', w.size());
    if (lf) {
      start_ += static_cast<size_t>(static_cast<const char*>(lf) - w.data()) + 1;
      lineStart = true;
    } else {
      if (eof_) return malformed("keine Grenze gefunden");
      // A preamble line longer than the window is thrown away piece by piece. lineStart turns
      // false so that a boundary text in the middle of such a line is not taken for a real one.
      start_ = end_;
      lineStart = false;
      if (base::Error e = fill()) return e;
    }
  }
}

// Expects start_ directly behind a delimiter, where read() leaves it. Accepts either "--", which
// sets final, or optional blanks and the line end learnt from the first boundary.
base::Error MultipartReader::afterDelimiter(bool& final) {
  if (base::Error e = ensure(2)) return e;
  std::string_view w(buf_.data() + start_, available());
  if (w.substr(0, 2) == "--") {
    final = true;
    return {};
  }
  size_t j = 0;
  while (j < w.size() && (w[j] == ' ' || w[j] == '\t')) {
    if (++j > kMaxPadding) return malformed("Grenze mit zu vielen Leerzeichen");
    if (j == w.size()) {
      if (base::Error e = ensure(j + 2)) return e;
      w = std::string_view(buf_.data() + start_, available());
    }
  }
  if (base::Error e = ensure(j + nl_.size())) return e;
  w = std::string_view(buf_.data() + start_, available());
  if (w.substr(j, nl_.size()) != nl_) {
    // Tells a body that was cut off from one that has other text on the boundary line.
    return eof_ && w.size() < j + nl_.size() ? malformed("unerwartetes Ende") : malformed("Grenze ohne Zeilenende");
  }
  start_ += j + nl_.size();
  return {};
}

// Reads lines up to the empty one and leaves start_ at the first content byte. The fields are
// gathered in a vector first, because a folded line has to extend the previous value and Headers
// has no call for that.
base::Error MultipartReader::readHeaders() {
  part_ = MultipartPart();
  std::vector<std::pair<std::string, std::string>> fields;
  size_t total = 0;
  while (true) {
    std::string_view w(buf_.data() + start_, available());
    const void* lf = std::memchr(w.data(), '\n', w.size());
    if (!lf) {
      // total counts the lines already consumed and available() the unfinished one, so the limit
      // covers the whole header block and not each line.
      if (available() >= kMaxHeaderBytes || total + available() > kMaxHeaderBytes) {
        return malformed("Kopfzeilen zu lang");
      }
      if (eof_) return malformed("unerwartetes Ende in den Kopfzeilen");
      size_t before = available();
      if (base::Error e = fill()) return e;
      if (available() == before && !eof_) return malformed("Kopfzeilen zu lang");
      continue;
    }
    size_t len = static_cast<size_t>(static_cast<const char*>(lf) - w.data());
    std::string_view line = w.substr(0, len);
    start_ += len + 1;
    total += len + 1;
    if (total > kMaxHeaderBytes) return malformed("Kopfzeilen zu lang");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (fields.empty()) return malformed("Fortsetzung ohne Kopfzeile");
      // A folded line is joined with one blank: "form-data;" followed by a tab and name="a"
      // becomes form-data; name="a".
      fields.back().second += " " + std::string(base::Trim(line, kBlank));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("Kopfzeile ohne Doppelpunkt");
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return isMimeTokenChar(static_cast<unsigned char>(c)); })) {
      return malformed("ungültiger Name einer Kopfzeile");
    }
    fields.emplace_back(std::string(name), std::string(base::Trim(line.substr(colon + 1), kBlank)));
  }
  for (auto& [k, v] : fields) part_.headers.add(std::move(k), std::move(v));
  std::string cd = part_.headers.get("Content-Disposition");
  if (!cd.empty()) {
    auto mt = ParseMediaType(cd);
    // A Content-Disposition that does not parse or has another type is no error; the part then
    // keeps an empty name and filename.
    if (mt.ok() && mt.value.type == "form-data") {
      // operator[] yields "" for a missing parameter.
      part_.name = mt.value.params["name"];
      part_.filename = lastPathElement(mt.value.params["filename"]);
    }
  }
  return {};
}

base::Result<bool> MultipartReader::delimiterIsBoundary() {
  // The delimiter sits at the window's start; look at what follows it.
  if (base::Error e = ensure(delimiter_.size() + 2)) return e;
  std::string_view w(buf_.data() + start_, available());
  if (w.size() == delimiter_.size()) return true;  // the body ends here; the next step reports it
  char c = w[delimiter_.size()];
  // One character is enough here; afterDelimiter() checks the rest of the line strictly and
  // reports an error if it does not fit.
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  return w.substr(delimiter_.size(), 2) == "--";
}

// The pointer refers to part_, which the following call overwrites, so callers must copy what they
// want to keep longer.
base::Result<const MultipartPart*> MultipartReader::next() {
  bool final = false;
  switch (state_) {
    case State::Done: return static_cast<const MultipartPart*>(nullptr);
    case State::Start:
      if (base::Error e = findFirstBoundary(final)) return e;
      break;
    // Draining through read() moves start_ behind the delimiter, even if the caller never read the
    // content. If the part was already read to its end, the first read() returns 0 at once.
    case State::InPart: {
      char skip[8192];
      while (true) {
        auto got = read(skip, sizeof skip);
        if (got.err) return got.err;
        if (got.value == 0) break;
      }
      if (base::Error e = afterDelimiter(final)) return e;
      break;
    }
  }
  if (final) {
    state_ = State::Done;
    return static_cast<const MultipartPart*>(nullptr);
  }
  if (base::Error e = readHeaders()) return e;
  state_ = State::InPart;
  partDone_ = false;
  return static_cast<const MultipartPart*>(&part_);
}

// Returns content up to the next delimiter, often fewer than n bytes, so callers loop until 0.
// Asking for 0 bytes also yields 0 and says nothing about the end of the part.
base::Result<size_t> MultipartReader::read(char* buf, size_t n) {
  if (state_ != State::InPart || partDone_ || n == 0) return size_t{0};
  while (true) {
    std::string_view w(buf_.data() + start_, available());
    const void* hit = ::memmem(w.data(), w.size(), delimiter_.data(), delimiter_.size());
    if (hit) {
      size_t p = static_cast<size_t>(static_cast<const char*>(hit) - w.data());
      // Content before the delimiter goes out first; the delimiter is examined only once it sits
      // at the window's start, as delimiterIsBoundary() requires.
      if (p > 0) {
        size_t k = std::min(n, p);
        std::memcpy(buf, w.data(), k);
        start_ += k;
        return k;
      }
      auto isBoundary = delimiterIsBoundary();
      if (isBoundary.err) return isBoundary.err;
      if (isBoundary.value) {
        start_ += delimiter_.size();
        partDone_ = true;
        return size_t{0};
      }
      // Handing out one byte gets the search past this match. With boundary x, the content CR LF
      // --xy gives its CR here, and the next search no longer matches at that spot. buf_ is
      // indexed afresh because the check may have moved the window and left w stale.
      buf[0] = buf_[start_];  // looked like a boundary but is content
      start_ += 1;
      return size_t{1};
    }
    // The last bytes may begin a delimiter that the next read completes.
    size_t keep = delimiter_.size() - 1;
    if (w.size() > keep) {
      size_t k = std::min(n, w.size() - keep);
      std::memcpy(buf, w.data(), k);
      start_ += k;
      return k;
    }
    // A part is complete only with its delimiter, so a body cut short ends in an error and not in
    // a return of 0.
    if (eof_) return malformed("unerwartetes Ende");
    if (base::Error e = fill()) return e;
  }
}

base::Result<std::string> MultipartReader::readAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    auto got = read(buf, sizeof buf);
    if (got.err) return got.err;
    if (got.value == 0) return out;
    // Checked before appending, so out never grows beyond limit; a part of exactly limit bytes is
    // accepted.
    if (out.size() + got.value > limit) return base::Error("Formularfeld zu groß");
    out.append(buf, got.value);
  }
}

// Starts at the reader's current position, so content already taken by read() is not in the file.
// An empty part produces an empty file and returns 0.
base::Result<int64_t> SavePart(MultipartReader& reader, const std::string& path, mode_t mode, int64_t maxBytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  // This return bypasses failed(): the path may belong to a file that existed before, which must
  // not be unlinked.
  if (fd < 0) return base::ErrnoError("open", path, errno);
  auto failed = [&](base::Error e) -> base::Result<int64_t> {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  // open() reduces the mode by the process umask, for example 0664 to 0644 under 022; fchmod sets
  // exactly what was asked for.
  if (::fchmod(fd, mode) != 0) return failed(base::ErrnoError("chmod", path, errno));
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  while (true) {
    auto got = reader.read(buf.data(), buf.size());
    if (got.err) return failed(got.err);
    if (got.value == 0) break;
    total += static_cast<int64_t>(got.value);
    // Tested before the write, so the file never exceeds maxBytes. A maxBytes of 0 admits only an
    // empty part.
    if (maxBytes >= 0 && total > maxBytes) return failed(base::Error("Datei zu groß"));
    const char* p = buf.data();
    size_t left = got.value;
    while (left > 0) {
      // write may take only part of the data or be interrupted by a signal, so the loop goes on
      // with what is left.
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(base::ErrnoError("write", path, errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // close can report a write error that was delayed until now, so its result decides about
  // success. errno is saved first because unlink may change it, and failed() is not used because
  // it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::ErrnoError("close", path, err);
  }
  return total;
}

}  // namespace web
