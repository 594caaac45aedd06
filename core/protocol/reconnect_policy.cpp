#include "core/protocol/reconnect_policy.h"

#include <algorithm>
#include <limits>

namespace hx {

double ReconnectPolicy::nextDelay() {
  constexpr double ceiling = 30;
  const auto exponent = std::min<std::int64_t>(attempts_, 5);
  const double delay = std::min(static_cast<double>(std::int64_t{1} << exponent), ceiling);
  if (attempts_ < std::numeric_limits<std::int64_t>::max()) ++attempts_;
  return delay;
}

}  // namespace hx
