#include "hosting/hostagent/logstats/log_line.h"

#include <cstring>

#include "base/times.h"

namespace hostagent {
namespace {

constexpr size_t kMaxPageKey = 120;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next word of s from at on; empty at the end.
std::string_view nextWord(std::string_view s, size_t& at) {
  while (at < s.size() && isBlank(s[at])) ++at;
  const size_t start = at;
  while (at < s.size() && !isBlank(s[at])) ++at;
  return s.substr(start, at - start);
}

bool twoDigits(const char* p, int& v) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  v = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

int monthOf(const char* p) {
  static constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int m = 0; m < 12; ++m)
    if (std::memcmp(p, kMonths + 3 * m, 3) == 0) return m + 1;
  return 0;
}

// A decimal number; words that are not one count as 0.
int64_t numberOr0(std::string_view w) {
  if (w.empty() || w.size() > 18) return 0;
  int64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The text between the next two double quotes from at on; false without them.
bool quoted(std::string_view s, size_t& at, std::string_view& out) {
  const size_t open = s.find('"', at);
  if (open == std::string_view::npos) return false;
  const size_t close = s.find('"', open + 1);
  if (close == std::string_view::npos) return false;
  out = s.substr(open + 1, close - open - 1);
  at = close + 1;
  return true;
}

}  // namespace

bool parseLogTime(std::string_view t, int64_t& unix) {
  // 02/Jan/2006:15:04:05 -0700
  if (t.size() != 26 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[14] != ':' || t[17] != ':' || t[20] != ' ' ||
      (t[21] != '+' && t[21] != '-')) {
    return false;
  }
  const char* p = t.data();
  int day, month, hour, minute, second, yHi, yLo, offH, offM;
  if (!twoDigits(p, day) || !(month = monthOf(p + 3)) || !twoDigits(p + 7, yHi) || !twoDigits(p + 9, yLo) ||
      !twoDigits(p + 12, hour) || !twoDigits(p + 15, minute) || !twoDigits(p + 18, second) ||
      !twoDigits(p + 22, offH) || !twoDigits(p + 24, offM)) {
    return false;
  }
  const int year = yHi * 100 + yLo;
  if (day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59 || offM > 59) return false;
  const int64_t offset = (offH * 3600 + offM * 60) * (t[21] == '-' ? -1 : 1);
  unix = base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

bool parseLine(std::string_view line, logLine& out) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  out.Addr = line.substr(0, blank);

  const size_t open = line.find('[');
  const size_t close = line.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  if (!parseLogTime(line.substr(open + 1, close - open - 1), out.Time)) return false;

  size_t at = close + 1;
  std::string_view request;
  if (!quoted(line, at, request)) return false;
  size_t w = 0;
  std::string_view method = nextWord(request, w);
  std::string_view path = nextWord(request, w);
  if (path.empty()) method = {};
  out.Method = method;
  out.Path = path;

  const std::string_view rest = line.substr(at);
  size_t r = 0;
  const std::string_view status = nextWord(rest, r);
  const std::string_view bytes = nextWord(rest, r);
  if (bytes.empty()) return false;
  out.Status = static_cast<int>(numberOr0(status.size() > 9 ? std::string_view() : status));
  out.Bytes = numberOr0(bytes);

  size_t q = 0;
  out.Referrer = {};
  out.UserAgent = {};
  if (quoted(rest, q, out.Referrer)) (void)quoted(rest, q, out.UserAgent);
  return true;
}

std::string_view pageKeyView(std::string_view path, std::string& cutStore) {
  std::string_view key = path.substr(0, path.find_first_of("?#"));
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
