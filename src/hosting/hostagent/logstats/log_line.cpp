#include "hosting/hostagent/logstats/log_line.h"

#include <cstring>

#include "base/times.h"
#include "hosting/hostagent/logstats/byte_scan.h"

namespace hostagent {
namespace {

constexpr size_t kMaxPageKey = 120;
// nginx's local time, "10/Oct/2024:13:55:36 +0200", is this long.
constexpr size_t kTimeLength = 26;

bool isBlank(char c) {
  constexpr uint64_t kBlanks = 1ULL << ' ' | 1ULL << '\t' | 1ULL << '\r' | 1ULL << '\v' | 1ULL << '\f';
  const unsigned u = static_cast<unsigned char>(c);
  return u <= ' ' && (kBlanks >> u & 1);
}

const char* findByte(const char* p, const char* end, char c) {
  const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

// The next word of [at, end); at moves past it. Empty at the end. Only
// short words (status, size) are read with it.
std::string_view nextWord(const char*& at, const char* end) {
  while (at < end && isBlank(*at)) ++at;
  const char* start = at;
  while (at < end && !isBlank(*at)) ++at;
  return std::string_view(start, static_cast<size_t>(at - start));
}

// The next double quote of [at, end), or end; mostly right after a blank.
const char* nextQuote(const char* at, const char* end) {
  if (at < end && *at == ' ') ++at;
  return at < end && *at == '"' ? at : findByte(at, end, '"');
}

// The text between the next two double quotes of [at, end); at moves past
// the second. False without them.
bool quoted(const char*& at, const char* end, std::string_view& out) {
  const char* open = nextQuote(at, end);
  if (open == end) return false;
  const char* close = findByte(open + 1, end, '"');
  if (close == end) return false;
  out = std::string_view(open + 1, static_cast<size_t>(close - open - 1));
  at = close + 1;
  return true;
}

// The request between the next two double quotes of [at, end), read as
// method and path (both empty unless it has two words); at moves past the
// second quote. False without the quotes. Its words are read while its end
// is looked for: no word runs past a quote.
bool request(const char*& at, const char* end, std::string_view& method, std::string_view& path) {
  const char* open = nextQuote(at, end);
  if (open == end) return false;
  const auto ends = [](char c) { return c == '"' || isBlank(c); };
  const char* p = open + 1;
  while (p < end && isBlank(*p)) ++p;
  const char* word = p;
  while (p < end && !ends(*p)) ++p;
  method = std::string_view(word, static_cast<size_t>(p - word));
  while (p < end && isBlank(*p)) ++p;
  word = p;
  p = bytescan::find(
      p, end, [](uint64_t w) { return bytescan::marksBelow(w, 0x21) | bytescan::marksOf(w, '"'); }, ends);
  path = std::string_view(word, static_cast<size_t>(p - word));
  const char* close = p < end && *p == '"' ? p : findByte(p, end, '"');
  if (close == end) return false;
  if (path.empty()) method = {};
  at = close + 1;
  return true;
}

bool noQuote(std::string_view word) {
  for (char c : word)
    if (c == '"') return false;
  return true;
}

// Where the first "[" of the line stands (end without one), and its first
// blank when that comes before; false when a "]" comes first.
bool scanToTime(const char* p, const char* end, const char*& open, const char*& blank) {
  using bytescan::marksOf;
  const char* hit = bytescan::find(
      p, end, [](uint64_t w) { return marksOf(w, '[') | marksOf(w, ']') | marksOf(w, ' '); },
      [](char c) { return c == '[' || c == ']' || c == ' '; });
  blank = nullptr;
  if (hit < end && *hit == ' ') {
    blank = hit;
    hit = bytescan::find(
        hit + 1, end, [](uint64_t w) { return marksOf(w, '[') | marksOf(w, ']'); },
        [](char c) { return c == '[' || c == ']'; });
  }
  if (hit < end && *hit == ']') return false;
  open = hit;
  return true;
}

bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
int digitsOf(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// 1 to 12 for "Jan" to "Dec", 0 for anything else.
int monthOf(const char* p) {
  const auto is = [p](char b, char c) { return p[1] == b && p[2] == c; };
  switch (p[0]) {
    case 'J':
      return is('a', 'n') ? 1 : is('u', 'n') ? 6 : is('u', 'l') ? 7 : 0;
    case 'F':
      return is('e', 'b') ? 2 : 0;
    case 'M':
      return is('a', 'r') ? 3 : is('a', 'y') ? 5 : 0;
    case 'A':
      return is('p', 'r') ? 4 : is('u', 'g') ? 8 : 0;
    case 'S':
      return is('e', 'p') ? 9 : 0;
    case 'O':
      return is('c', 't') ? 10 : 0;
    case 'N':
      return is('o', 'v') ? 11 : 0;
    case 'D':
      return is('e', 'c') ? 12 : 0;
    default:
      return 0;
  }
}

// A decimal number; words that are not one count as 0.
int64_t numberOr0(std::string_view w) {
  if (w.empty() || w.size() > 18) return 0;
  int64_t v = 0;
  for (char c : w) {
    if (!digit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// ":mm:ss" of the time, as seconds; false unless both are in range.
bool minuteAndSecond(const char* t, int& seconds) {
  if (t[14] != ':' || t[17] != ':' || !digit(t[15]) || !digit(t[16]) || !digit(t[18]) || !digit(t[19])) return false;
  const int minute = digitsOf(t + 15), second = digitsOf(t + 18);
  if (minute > 59 || second > 59) return false;
  seconds = minute * 60 + second;
  return true;
}

// The hour's part of a time: "dd/Mon/yyyy:hh" and " +zzzz".
bool sameHour(const char* a, const char* b) {
  return std::memcmp(a, b, 14) == 0 && std::memcmp(a + 20, b + 20, 6) == 0;
}

}  // namespace

bool parseLogTime(std::string_view text, int64_t& unix, logHour* memo) {
  // 02/Jan/2006:15:04:05 -0700
  if (text.size() != kTimeLength) return false;
  const char* t = text.data();
  int seconds;
  if (!minuteAndSecond(t, seconds)) return false;
  // Lines come in time order, many to the hour: the calendar is worked out
  // once an hour.
  if (memo && memo->valid && sameHour(t, memo->text)) {
    unix = memo->start + seconds;
    return true;
  }
  if (t[2] != '/' || t[6] != '/' || t[11] != ':' || t[20] != ' ' || (t[21] != '+' && t[21] != '-')) return false;
  for (int i : {0, 1, 7, 8, 9, 10, 12, 13, 22, 23, 24, 25})
    if (!digit(t[i])) return false;
  const int month = monthOf(t + 3);
  if (!month) return false;
  const int day = digitsOf(t), year = digitsOf(t + 7) * 100 + digitsOf(t + 9), hour = digitsOf(t + 12);
  const int offH = digitsOf(t + 22), offM = digitsOf(t + 24);
  if (day < 1 || day > daysIn(year, month) || hour > 23 || offM > 59) return false;
  const int64_t offset = (offH * 3600 + offM * 60) * (t[21] == '-' ? -1 : 1);
  const int64_t start = base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 - offset;
  if (memo) {
    std::memcpy(memo->text, t, kTimeLength);
    memo->start = start;
    memo->valid = true;
  }
  unix = start + seconds;
  return true;
}

bool parseLine(std::string_view line, logLine& out, logHour* memo) {
  const char* const s = line.data();
  const char* const end = s + line.size();
  const char* open;
  const char* blank;
  if (!scanToTime(s, end, open, blank)) return false;
  if (!blank) blank = findByte(open, end, ' ');
  if (blank == end || open == end) return false;
  out.Addr = std::string_view(s, static_cast<size_t>(blank - s));

  // The time runs to the line's first "]". No byte of a time as nginx
  // writes it is a "]", so that is the one right after its 26 bytes.
  if (static_cast<size_t>(end - open) <= kTimeLength + 1 || open[kTimeLength + 1] != ']') return false;
  if (!parseLogTime(std::string_view(open + 1, kTimeLength), out.Time, memo)) return false;

  const char* at = open + kTimeLength + 2;
  if (!request(at, end, out.Method, out.Path)) return false;

  const char* rest = at;
  const std::string_view status = nextWord(at, end);
  const std::string_view bytes = nextWord(at, end);
  if (bytes.empty()) return false;
  out.Status = static_cast<int>(numberOr0(status.size() > 9 ? std::string_view() : status));
  out.Bytes = numberOr0(bytes);

  // The quoted fields are looked for from the end of the request on, so a
  // quote in the words of status and size is theirs.
  out.Referrer = {};
  out.UserAgent = {};
  if (!noQuote(status) || !noQuote(bytes)) at = rest;
  if (quoted(at, end, out.Referrer)) (void)quoted(at, end, out.UserAgent);
  return true;
}

std::string_view pageKeyView(std::string_view path, std::string& cutStore) {
  const char* end = bytescan::find(
      path.data(), path.data() + path.size(),
      [](uint64_t w) { return bytescan::marksOf(w, '?') | bytescan::marksOf(w, '#'); },
      [](char c) { return c == '?' || c == '#'; });
  const std::string_view key(path.data(), static_cast<size_t>(end - path.data()));
  if (key.size() <= kMaxPageKey) return key;
  cutStore.assign(key.substr(0, kMaxPageKey));
  cutStore += "…";
  return cutStore;
}

std::string pageKey(std::string_view path) {
  std::string store;
  return std::string(pageKeyView(path, store));
}

}  // namespace hostagent
