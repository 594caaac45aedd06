#include "core/protocol/input_freshness.h"

#include <cmath>

namespace hx::InputFreshness {

bool accepts(const InputPacket& packet, bool required, double now) {
  if (packet.event.is<InputEvent::ReleaseAll>()) return true;
  if (!required) return true;
  if (!packet.hostTime) return false;
  const double issued = *packet.hostTime;
  if (!std::isfinite(issued) || !std::isfinite(now)) return false;
  // A packet stamped in the future comes from a clock we cannot trust.
  if (now < issued) return false;
  return now - issued <= maximumAge;
}

}  // namespace hx::InputFreshness
