#include "core/chat/line_milliseconds.h"

#include <limits>

namespace hx {

std::int64_t lineMilliseconds(WallTime date) {
  const double milliseconds = date.unixMilliseconds();
  // 2^63: the first value past the range, exact as a double.
  constexpr double limit = 9223372036854775808.0;
  if (milliseconds != milliseconds) return 0;
  if (milliseconds >= limit) return std::numeric_limits<std::int64_t>::max();
  if (milliseconds <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(milliseconds);
}

}  // namespace hx
