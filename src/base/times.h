// Wall-clock times as the panel writes them: RFC 3339 with up to nine
// fraction digits and the zone offset, the zero time 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Civil {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int weekday = 1;  // 0 = Sunday
};

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();
  // Now in UTC: for comparing instants, it skips looking up the local zone.
  static Time NowUTC();
  // A point in time shown in the server's local zone.
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time FromUnixUTC(int64_t seconds, int32_t nanos = 0);
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixNano() const { return sec_ * 1000000000LL + nsec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t Offset() const { return offset_; }  // seconds east of UTC

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool operator==(const Time& o) const { return Equal(o); }
  auto operator<=>(const Time& o) const {
    if (sec_ != o.sec_) return sec_ <=> o.sec_;
    return nsec_ <=> o.nsec_;
  }

  Time UTC() const;
  Time Local() const;
  Civil civil() const;  // calendar fields in the time's own offset

  std::string RFC3339Nano() const;  // JSON form
  std::string RFC3339() const;      // whole seconds
  // strftime-like: %Y %m %d %H %M %S %% and literal text.
  std::string Format(std::string_view layout) const;

  static constexpr int64_t kZeroUnix = -62135596800LL;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool local_ = false;
};

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);
int32_t LocalOffsetAt(int64_t unixSeconds);

}  // namespace base
