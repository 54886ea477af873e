/*
 * Supplies one real clock for the whole process, with time stamps and intervals taken from
 * separate system clocks.
 */
#include "stats/clock.h"

namespace stats {
namespace {

class RealClock final : public Clock {
 public:
  int64_t Unix() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::nanoseconds Monotonic() override { return std::chrono::steady_clock::now().time_since_epoch(); }
};

}  // namespace

Clock& SystemClock() {
  // Built on first use; the language makes that initialisation thread-safe.
  static RealClock clock;
  return clock;
}

}  // namespace stats
