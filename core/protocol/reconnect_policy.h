#pragma once

#include <cstdint>

namespace hx {

// Back-off between reconnection attempts: 1, 2, 4, 8, 16, then 30 seconds for
// every further attempt, without random spread or a limit on attempts.
class ReconnectPolicy {
 public:
  // The delay before the next attempt, in seconds; counts the attempt.
  double nextDelay();
  void reset() { attempts_ = 0; }
  std::int64_t attempts() const { return attempts_; }

 private:
  std::int64_t attempts_ = 0;
};

}  // namespace hx
