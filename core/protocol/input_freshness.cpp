#include "core/protocol/input_freshness.h"

#include <cmath>

namespace hx::InputFreshness {

bool accepts(const InputPacket& packet, bool required, MonotonicTime now) {
  if (packet.event.is<InputEvent::ReleaseAll>()) return true;
  if (!required) return true;
  if (!packet.hostTime) return false;
  // The sender's number as it came, compared on the wire's scale: any finite
  // value a peer sends is judged, none is converted out of range.
  const double issued = *packet.hostTime;
  const double current = uptimeSeconds(now);
  if (!std::isfinite(issued)) return false;
  // A packet stamped in the future comes from a clock we cannot trust.
  if (current < issued) return false;
  return current - issued <= toSeconds(maximumAge);
}

}  // namespace hx::InputFreshness
