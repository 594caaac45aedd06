#pragma once

#include <cstdint>

#include "core/base/time.h"

namespace hx {

// A line's date in milliseconds since 1970, held to the signed 64-bit range:
// a peer may date a line anywhere a double reaches.
std::int64_t lineMilliseconds(WallTime date);

}  // namespace hx
