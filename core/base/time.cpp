#include "core/base/time.h"

#include <ctime>

namespace hx {

MonotonicClock::time_point MonotonicClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

WallTime WallTime::now() noexcept { return fromSystem(std::chrono::system_clock::now()); }

WallTime WallTime::fromSystem(std::chrono::system_clock::time_point t) {
  return fromUnixSeconds(toSeconds(t.time_since_epoch()));
}

std::chrono::system_clock::time_point WallTime::toSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(unixSeconds())));
}

}  // namespace hx
