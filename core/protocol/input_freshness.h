#pragma once

#include <chrono>

#include "core/base/time.h"
#include "core/protocol/input_packet.h"

namespace hx::InputFreshness {

// Oldest a packet may be, in seconds, and still be acted on.
inline constexpr std::chrono::seconds maximumAge{3};

// Whether the packet is recent enough to inject. `required` says whether the
// session asks for fresh input at all; `now` is on the host's uptime clock,
// the clock senders stamp `hostTime` with. A release-all is always fresh, so
// held keys and buttons can be let go however late it arrives.
bool accepts(const InputPacket& packet, bool required, MonotonicTime now);

}  // namespace hx::InputFreshness
