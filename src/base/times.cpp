/*
 * Converts between Unix seconds with nanoseconds, calendar fields and RFC 3339 text. A Time holds
 * its instant in UTC, and its offset changes how the instant is displayed, not which instant it
 * is. The factories bring the nanoseconds into 0 to 999999999, and Add, Sub and the formatters
 * build on that range. Output runs through civil(), which shifts the instant by the offset and
 * splits it into fields; parsing goes the other way through DaysFromCivil. The local_ flag decides
 * whether Add looks the zone offset up again or keeps the fixed one.
 */
#include "base/times.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace base {

// Counts years from March, so a leap day falls at the end of its year and needs no special case.
// 1970-01-01 becomes year 1969, day 306: era 4 gives 584388 days, the rest 135080, together
// 719468, and the final subtraction leaves 0.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down; this keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365, so the last day of a leap year
  // does not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, so they get one
  // year more.
  year = static_cast<int>(y + (month <= 2));
}

int32_t LocalOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  const Time utc = NowUTC();
  return FromUnix(utc.sec_, utc.nsec_);
}

Time Time::NowUTC() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnixUTC(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t = FromUnixUTC(seconds, nanos);
  // Uses the normalized seconds, since out-of-range nanos may have moved the instant into another
  // second.
  t.offset_ = LocalOffsetAt(t.sec_);
  t.local_ = true;
  return t;
}

Time Time::FromUnixUTC(int64_t seconds, int32_t nanos) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // The remainder keeps the sign of nanos, so a negative one borrows a second: 5 s and -1 ns
  // become 4 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.sec_ = seconds;
  t.nsec_ = nanos;
  t.offset_ = 0;
  t.local_ = false;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t secs = sec_ + d.count() / 1000000000LL;
  // Both parts are below one second in magnitude, so a single carry or borrow is enough to
  // normalize the sum.
  int64_t ns = nsec_ + d.count() % 1000000000LL;
  if (ns < 0) {
    ns += 1000000000LL;
    --secs;
  } else if (ns >= 1000000000LL) {
    ns -= 1000000000LL;
    ++secs;
  }
  // A local time gets its offset looked up anew, so adding hours across a clock change shows the
  // new offset. Other times keep theirs, which FromUnixUTC has reset to 0.
  Time t = local_ ? FromUnix(secs, static_cast<int32_t>(ns)) : FromUnixUTC(secs, static_cast<int32_t>(ns));
  if (!local_) t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // Nanoseconds cover about 292 years: farther apart (the zero time and now)
  // the difference stops at the largest or smallest duration, as in Go.
  using limits = std::numeric_limits<int64_t>;
  const int64_t secs = sec_ - o.sec_;
  const int64_t nanos = nsec_ - o.nsec_;
  // The one-second margin leaves room for the nanosecond difference, so the multiplication and
  // addition below cannot overflow.
  if (secs > limits::max() / 1000000000LL - 1) return std::chrono::nanoseconds(limits::max());
  if (secs < limits::min() / 1000000000LL + 1) return std::chrono::nanoseconds(limits::min());
  return std::chrono::nanoseconds(secs * 1000000000LL + nanos);
}

Time Time::UTC() const { return FromUnixUTC(sec_, nsec_); }
Time Time::Local() const { return FromUnix(sec_, nsec_); }

Civil Time::civil() const {
  const int64_t local = sec_ + offset_;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Rounds down for instants before 1970: -1 gives day -1 and 86399 seconds, which is 23:59:59 of
  // the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return c;
}

namespace {

// Times are written into every JSON reply that holds a record: one append
// per number rather than one per digit.
void putDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && p > buf);
  while (end - p < width && p > buf) *--p = '0';
  out.append(p, end);
}

void appendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  int32_t a = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  putDigits(out, a / 3600, 2);
  out.push_back(':');
  putDigits(out, a % 3600 / 60, 2);
}

std::string dateTime(const Civil& c) {
  std::string out;
  out.reserve(36);
  putDigits(out, c.year, 4);
  out.push_back('-');
  putDigits(out, c.month, 2);
  out.push_back('-');
  putDigits(out, c.day, 2);
  out.push_back('T');
  putDigits(out, c.hour, 2);
  out.push_back(':');
  putDigits(out, c.minute, 2);
  out.push_back(':');
  putDigits(out, c.second, 2);
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string Time::RFC3339Nano() const {
  std::string out = dateTime(civil());
  // Nine padded digits lose their trailing zeros: 500000000 gives ".5". As the value is not zero,
  // the trimming stops at a digit before it reaches the point.
  if (nsec_ != 0) {
    std::string frac = ".";
    putDigits(frac, nsec_, 9);
    while (frac.back() == '0') frac.pop_back();
    out.append(frac);
  }
  appendOffset(out, offset_);
  return out;
}

std::string Time::RFC3339() const {
  std::string out = dateTime(civil());
  appendOffset(out, offset_);
  return out;
}

std::string Time::Format(std::string_view layout) const {
  const Civil c = civil();
  std::string out;
  char buf[16];
  for (size_t i = 0; i < layout.size(); ++i) {
    // A lone percent sign at the end is copied as it is.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out.push_back(layout[i]);
      continue;
    }
    char spec = layout[++i];
    switch (spec) {
      case 'Y': std::snprintf(buf, sizeof buf, "%04d", c.year); break;
      case 'm': std::snprintf(buf, sizeof buf, "%02d", c.month); break;
      case 'd': std::snprintf(buf, sizeof buf, "%02d", c.day); break;
      case 'H': std::snprintf(buf, sizeof buf, "%02d", c.hour); break;
      case 'M': std::snprintf(buf, sizeof buf, "%02d", c.minute); break;
      case 'S': std::snprintf(buf, sizeof buf, "%02d", c.second); break;
      case '%': std::snprintf(buf, sizeof buf, "%%"); break;
      default: std::snprintf(buf, sizeof buf, "%%%c", spec); break;
    }
    out.append(buf);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error("ungültige Zeitangabe " + std::string(s)); };
  int year, month, day, hour, minute, second;
  // The first digits call and the length test come before any indexing; 20 is the shortest valid
  // form, with no fraction and a closing Z.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = mdays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > maxDay) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return bad();
    while (n < 9) frac *= 10, ++n;
    nanos = static_cast<int32_t>(frac);
  }
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset is seconds east of UTC, so it is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  Time t = FromUnixUTC(secs, nanos);
  t.offset_ = offset;
  // An offset equal to the server's at that instant marks the time as local, so Add follows the
  // zone's changes. The zero time stays non-local, like a default-constructed Time.
  t.local_ = offset == LocalOffsetAt(secs) && !(secs == kZeroUnix && nanos == 0);
  return t;
}

}  // namespace base
