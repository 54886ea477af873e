/*
 * Reads requests and builds replies independently of the connection, which is reached through a
 * body source and a sink. On the request side it looks up query values, cookies and the client
 * address on demand and counts body bytes against a limit. A reply moves one way: a status is
 * fixed, small bodies collect in memory, then the head goes to the sink once and later bytes
 * follow directly. Flushing, a declared length or a large body brings that moment forward;
 * otherwise finish does it, with the length counted. After finish or abort the reply takes nothing
 * more.
 */
#include "web/message.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "base/times.h"

namespace web {
namespace {

constexpr std::string_view kASCIISpace = " \t\r\n";

// Pairs in the order sent; a pair with a bad escape or a ";" is dropped,
// as Go's URL.Query does.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // The rest is cut off before the part is judged, so each continue below still moves on.
    // "a=1&&b" gives a with "1" and b with an empty value.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = base::PercentDecode(part.substr(0, eq), true);
    auto value = base::PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating NUL of the list, so a zero byte would count as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool validCookieValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view m) {
  // Counts months from 1 so that 0 can mean no match; the comparison is case-sensitive.
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i + 1;
  return 0;
}

bool knownDay(std::string_view d, bool longForm) {
  // Checks only that the name exists, not that it fits the date beside it.
  for (int i = 0; i < 7; ++i)
    if (d == (longForm ? kLongDays[i] : kDays[i])) return true;
  return false;
}

// Reads exactly n digits at s[pos] (a leading blank allowed when padded).
bool digits(std::string_view s, size_t& pos, size_t n, int& out, bool blankPadded = false) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    // A skipped blank leaves out at 0, so " 2" reads as 2. Only the first place may be blank.
    if (blankPadded && i == 0 && c == ' ') continue;
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // The position moves only once all n digits were read; after a failure it still points at the
  // start of the field, though out may have changed.
  pos += n;
  return true;
}

bool literal(std::string_view s, size_t& pos, std::string_view lit) {
  // substr throws when pos lies past the end, so callers must keep pos at or below the size. At
  // exactly the end it yields an empty view, which simply does not match.
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

bool clock(std::string_view s, size_t& pos, int& h, int& m, int& sec) {
  // Checks the shape alone, so "99:99:99" passes here and is turned down later by the ranges in
  // toUnix. The && chain matters, as each step starts where the one before left pos.
  return digits(s, pos, 2, h) && literal(s, pos, ":") && digits(s, pos, 2, m) && literal(s, pos, ":") &&
         digits(s, pos, 2, sec);
}

std::optional<int64_t> toUnix(int year, int month, int day, int h, int m, int s) {
  // Second 60 is let through for leap seconds and runs over into the next day: 23:59:60 adds 82800
  // + 3540 + 60 = 86400 seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  return base::DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

// ---- Headers ---------------------------------------------------------------

std::string Headers::get(std::string_view name) const {
  // The first entry sent wins. A missing header and an empty one both give "", so a caller that
  // must tell them apart asks has.
  for (const auto& [k, v] : entries_)
    if (base::EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (base::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return base::EqualFold(e.first, name); });
}

void Headers::set(std::string name, std::string value) {
  // Drops every entry of that name, whatever its case, so exactly one remains afterwards, at the
  // end of the list. It has to run before name is moved from.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  // A reply's usual headers at once rather than growing into them step by
  // step, with a copy of every entry at each step.
  if (entries_.capacity() == 0) entries_.reserve(12);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return base::EqualFold(e.first, name); });
}

// ---- Request ---------------------------------------------------------------

std::string Request::query(std::string_view name) const {
  // Parses the whole query again on each call and takes the first match. Names are compared after
  // decoding and with their case; absent and empty both give "".
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) return v;
  return "";
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) out.push_back(std::move(v));
  return out;
}

// RFC 6265 as Go's net/http reads it: pairs split at ";", names must be
// tokens, a value may be quoted, pairs with bad bytes are skipped.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [field, line] : headers.all()) {
    if (!base::EqualFold(field, "Cookie")) continue;
    std::string_view rest = base::Trim(line, kASCIISpace);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::Trim(rest.substr(0, semi), kASCIISpace);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      // With no "=" the whole part is the name and the value is empty. Only the name is trimmed
      // here: "a = 1" gives a the value " 1".
      std::string_view n = base::Trim(part.substr(0, eq), kASCIISpace);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validCookieName(n) || n != name) continue;
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // Checked after the quotes are stripped, since a quote is itself a forbidden byte. A bad
      // value skips only this pair, so a later cookie of the same name can still be found.
      if (!std::all_of(v.begin(), v.end(), [](char c) { return validCookieValueByte(static_cast<unsigned char>(c)); }))
        continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Like Go's net.SplitHostPort; an address it cannot split is taken whole.
std::string Request::clientIP() const {
  std::string_view a = remoteAddr;
  if (a.empty()) return "";
  if (a.front() == '[') {
    size_t end = a.find(']');
    // The closing bracket must be followed by a colon: "[::1]:443" gives "::1", while "[::1]"
    // without a port is returned unchanged, brackets included.
    if (end == std::string_view::npos || end + 1 >= a.size() || a[end + 1] != ':') return remoteAddr;
    std::string_view host = a.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return remoteAddr;
    return std::string(host);
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return remoteAddr;
  std::string_view host = a.substr(0, colon);
  // A colon left in the host means a bare IPv6 address, whose last group is not a port: "fe80::1"
  // would otherwise be cut to "fe80:".
  if (host.find_first_of(":[]") != std::string_view::npos) return remoteAddr;
  return std::string(host);
}

int64_t Request::contentLength() const {
  // A body with a transfer coding has no length known in advance, even if Content-Length is there
  // too. So -1 means unknown or malformed and 0 means that no body was announced.
  if (headers.has("Transfer-Encoding")) return -1;
  if (!headers.has("Content-Length")) return 0;
  const std::string raw = headers.get("Content-Length");
  std::string_view v = base::Trim(raw, kASCIISpace);
  // Eighteen digits stay below 10^18 and so fit an int64_t, which lets the loop below multiply
  // without an overflow check.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

base::Result<size_t> Request::readBody(char* buf, size_t n) {
  static const char* kTooLarge = "Anfrage zu groß";
  // The limit error is sticky: once hit, each later call repeats it without touching the source.
  // Zero without an error means the end of the body, or that no body or no room was given.
  if (limitHit_) return base::Error(kTooLarge);
  if (!body_ || n == 0) return size_t{0};
  // A declared length over the limit is refused before the first byte is read. An unknown length
  // (-1) passes here and is caught by the count below.
  if (bodyRead_ == 0) {
    int64_t declared = contentLength();
    if (declared >= 0 && static_cast<uint64_t>(declared) > bodyLimit) {
      limitHit_ = true;
      return base::Error(kTooLarge);
    }
  }
  // One byte past the limit is enough to know it was exceeded.
  size_t allowed = bodyLimit - std::min(bodyRead_, bodyLimit) + 1;
  auto got = body_->read(buf, std::min(n, allowed));
  if (got.err) return got.err;
  bodyRead_ += got.value;
  if (bodyRead_ > bodyLimit) {
    limitHit_ = true;
    // Hands back the bytes that still fit together with the error. With a limit of 10 and 8 bytes
    // read, at most 3 more are asked for; if 3 come, the count is 11 and the result is 3 - (11 -
    // 10) = 2.
    return base::Result<size_t>(got.value - (bodyRead_ - bodyLimit), base::Error(kTooLarge));
  }
  return got.value;
}

base::Result<std::string> Request::readAll() {
  std::string out;
  char buf[16384];
  while (true) {
    auto got = readBody(buf, sizeof buf);
    // An error discards what was gathered so far, so the caller gets the whole body or none of it.
    if (got.err) return got.err;
    if (got.value == 0) return out;
    out.append(buf, got.value);
  }
}

// ---- Response --------------------------------------------------------------

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

void Response::writeHeader(int status) {
  // The first final status stands; later calls change nothing. Zero marks a status not yet chosen.
  if (status_ != 0 || finished_) return;
  // Informational replies are not supported; a final status follows anyway.
  if (status >= 100 && status <= 199) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
}

int64_t Response::declaredLength() const {
  std::string v = headers_.get("Content-Length");
  // Unlike Request::contentLength, a missing header gives -1 here, not 0, and blanks are not
  // trimmed. The callers read -1 as a length the handler did not declare.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Once the sink has the head, the headers are no longer the handler's to
// change: the framing ones go, the rest are handed over as they are.
base::Error Response::startSink(int64_t length) {
  // Set before the sink is called, so a failed start is not tried a second time and reset refuses
  // from here on.
  started_ = true;
  declared_ = length;
  // The sink learns the length from its argument alone; a framing header left in the list could
  // contradict it.
  headers_.remove("Content-Length");
  headers_.remove("Transfer-Encoding");
  base::Error err = sink_->start(status_, headers_, length);
  if (!err && !pending_.empty()) err = sink_->body(pending_);
  pending_.clear();
  pending_.shrink_to_fit();
  return err;
}

base::Error Response::startStreaming() {
  // The condition covers both tests: a 204 passes -1 whatever the handler declared, while a reply
  // without a body to send (head_) keeps its declared length even for a 304.
  return startSink(BodyAllowedForStatus(status_) || head_ ? declaredLength() : -1);
}

base::Error Response::write(std::string_view data) {
  if (finished_) return base::Error("http: Antwort ist bereits beendet");
  if (status_ == 0) writeHeader(200);
  if (!BodyAllowedForStatus(status_)) {
    return base::Error("http: request method or response status code does not allow body");
  }
  if (data.empty()) return {};
  // After the start the header is gone from the list, so the value saved by startSink has to be
  // used.
  int64_t declared = started_ ? declared_ : declaredLength();
  // Refuses the piece as a whole instead of cutting it: with 10 declared and 8 written, a write of
  // 3 sends nothing and leaves the count at 8.
  if (declared >= 0 && written_ + data.size() > static_cast<uint64_t>(declared)) {
    return base::Error("http: wrote more than the declared Content-Length");
  }
  if (!started_) {
    // With its length declared a body goes out as it comes: there is
    // nothing to count, so nothing is held back.
    if (declared < 0 && written_ + data.size() <= kBufferLimit) {
      // For a reply without a body the bytes are counted but not kept, so finish can still state
      // the length.
      if (!head_) pending_.append(data);
      written_ += data.size();
      return {};
    }
    if (base::Error e = startStreaming()) return e;
  }
  written_ += data.size();
  if (head_) return {};
  return sink_->body(data);
}

base::Error Response::flush() {
  if (finished_) return {};
  if (status_ == 0) writeHeader(200);
  // Sends the head even when no body byte was written. Without a declared length the sink gets -1,
  // as more may follow; any collected bytes go out with it.
  if (!started_) {
    if (base::Error e = startStreaming()) return e;
  }
  return sink_->flush();
}

base::Error Response::finish() {
  if (finished_) return {};
  if (status_ == 0) status_ = 200;
  if (!started_) {
    int64_t declared = declaredLength();
    int64_t length;
    if (head_) {
      // Without a body there is nothing to count; a declared length stands.
      length = declared >= 0 ? declared : (written_ > 0 ? static_cast<int64_t>(written_) : -1);
    } else if (!BodyAllowedForStatus(status_)) {
      length = -1;
    } else {
      // Nothing has gone out yet, so the collected count is the full size and the reply gets an
      // exact length.
      length = declared >= 0 ? declared : static_cast<int64_t>(written_);
    }
    base::Error err = startSink(length);
    if (err) {
      finished_ = true;
      sink_->abort();
      return err;
    }
  }
  finished_ = true;
  // The head has already promised a length. With 100 declared and 60 written the client would wait
  // for 40 bytes that never come, so the reply is aborted instead of finished.
  if (!head_ && BodyAllowedForStatus(status_) && declared_ >= 0 && written_ < static_cast<uint64_t>(declared_)) {
    sink_->abort();
    return base::Error("http: Antwort kürzer als die angekündigte Content-Length");
  }
  return sink_->finish();
}

void Response::abort() {
  if (finished_) return;
  finished_ = true;
  pending_.clear();
  sink_->abort();
}

bool Response::reset() {
  // False means the head may already be out and the reply can no longer be replaced. Otherwise
  // headers, status and collected body go, and a different reply can be written from the start.
  if (started_ || finished_) return false;
  headers_ = Headers();
  status_ = 0;
  pending_.clear();
  written_ = 0;
  return true;
}

// ---- Dates and status texts -------------------------------------------------

std::string HTTPDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Length and comma position pick one of three layouts, and a text that fails in its layout is not
// tried against the others. Each one must use up the whole text, so trailing characters are
// refused.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  int day, year, h, m, sec;
  size_t pos = 0;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (s.size() == 29 && s[3] == ',') {
    if (!knownDay(s.substr(0, 3), false)) return std::nullopt;
    pos = 4;
    if (!literal(s, pos, " ") || !digits(s, pos, 2, day) || !literal(s, pos, " ")) return std::nullopt;
    int month = monthIndex(s.substr(pos, 3));
    pos += 3;
    if (!month || !literal(s, pos, " ") || !digits(s, pos, 4, year) || !literal(s, pos, " ") ||
        !clock(s, pos, h, m, sec) || !literal(s, pos, " GMT") || pos != s.size())
      return std::nullopt;
    return toUnix(year, month, day, h, m, sec);
  }
  // "Monday, 02-Jan-06 15:04:05 GMT"
  size_t comma = s.find(", ");
  if (comma != std::string_view::npos && comma > 3) {
    if (!knownDay(s.substr(0, comma), true)) return std::nullopt;
    pos = comma + 2;
    if (!digits(s, pos, 2, day) || !literal(s, pos, "-")) return std::nullopt;
    int month = monthIndex(s.substr(pos, 3));
    // This may step past the end of a short text, so month has to be tested first below: a cut-off
    // name gives 0 and literal is never reached with a bad position.
    pos += 3;
    if (!month || !literal(s, pos, "-") || !digits(s, pos, 2, year) || !literal(s, pos, " ") ||
        !clock(s, pos, h, m, sec) || !literal(s, pos, " GMT") || pos != s.size())
      return std::nullopt;
    // 68 becomes 2068 and 69 becomes 1969. In "Sunday, 06-Nov-94 08:49:37 GMT" the comma is at 6,
    // the day is read from 8 and the year becomes 1994.
    year += year < 69 ? 2000 : 1900;  // as Go's two-digit years
    return toUnix(year, month, day, h, m, sec);
  }
  // "Mon Jan  2 15:04:05 2006"
  if (s.size() == 24 && s[3] == ' ') {
    if (!knownDay(s.substr(0, 3), false)) return std::nullopt;
    int month = monthIndex(s.substr(4, 3));
    pos = 7;
    if (!month || !literal(s, pos, " ") || !digits(s, pos, 2, day, true) || !literal(s, pos, " ") ||
        !clock(s, pos, h, m, sec) || !literal(s, pos, " ") || !digits(s, pos, 4, year) || pos != s.size())
      return std::nullopt;
    return toUnix(year, month, day, h, m, sec);
  }
  return std::nullopt;
}

std::string StatusText(int status) {
  // A code not listed, such as 306, gives an empty text instead of an error.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void PlainError(Response& w, int status, std::string_view text) {
  // A length left from an earlier body would make write refuse a longer text or finish abort over
  // a shorter one. Headers other than those touched here stay, as does a status that was already
  // set.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(text);
  (void)w.write("\n");
}

}  // namespace web
