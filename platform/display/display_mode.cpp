#include <cmath>

#include "platform/display/display_server.h"

namespace hx::display {

double DisplayMode::refreshHz() const {
  const double frame = double(hTotal) * double(vTotal);
  return frame > 0 ? double(dotClock) / frame : 0;
}

bool DisplayMode::sameTimings(const DisplayMode& o) const {
  return width == o.width && height == o.height && dotClock == o.dotClock && hSyncStart == o.hSyncStart &&
         hSyncEnd == o.hSyncEnd && hTotal == o.hTotal && hSkew == o.hSkew && vSyncStart == o.vSyncStart &&
         vSyncEnd == o.vSyncEnd && vTotal == o.vTotal && flags == o.flags;
}

DisplayMode DisplayMode::withRefresh(std::uint32_t width, std::uint32_t height, double refreshHz) {
  // Reduced blanking as flat panels take it: a short fixed horizontal blank
  // and a few lines of vertical blank.
  DisplayMode m;
  m.name = std::to_string(width) + "x" + std::to_string(height);
  m.width = width;
  m.height = height;
  m.hSyncStart = static_cast<std::uint16_t>(width + 48);
  m.hSyncEnd = static_cast<std::uint16_t>(width + 80);
  m.hTotal = static_cast<std::uint16_t>(width + 160);
  m.vSyncStart = static_cast<std::uint16_t>(height + 3);
  m.vSyncEnd = static_cast<std::uint16_t>(height + 8);
  m.vTotal = static_cast<std::uint16_t>(height + 31);
  m.dotClock = static_cast<std::uint32_t>(std::lround(double(m.hTotal) * m.vTotal * refreshHz));
  return m;
}

}  // namespace hx::display
