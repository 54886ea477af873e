// The sampler's sense of time, replaceable in tests so that quarter hours and
// days can pass without waiting for them.
#pragma once

#include <chrono>
#include <cstdint>

namespace stats {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock unix seconds: the time stamp of a point.
  virtual int64_t Unix() = 0;
  // A steady time for the seconds between two snapshots, so that a wall
  // clock set back or forward never turns into a false rate.
  virtual std::chrono::nanoseconds Monotonic() = 0;
};

Clock& SystemClock();

}  // namespace stats
