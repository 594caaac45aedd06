#pragma once

#include <cstdint>
#include <optional>

#include "core/base/time.h"

namespace hx::ConnectionAttemptTiming {

// Time a viewer gives one connection attempt; pairing waits on a person
// approving on the Mac, so it gets three times as long.
inline constexpr double ordinarySeconds = 10.0;
inline constexpr double pairingSeconds = 30.0;
inline constexpr std::int64_t maximumBudgetMS = 30000;

// Whole milliseconds left of the attempt's budget at `now` (on the caller's
// monotonic clock), between 0 and maximumBudgetMS. An attempt without a
// start, or one whose start lies after `now`, has its whole budget left.
std::int64_t remaining(std::optional<MonotonicTime> started, MonotonicTime now, bool pairing);

}  // namespace hx::ConnectionAttemptTiming
