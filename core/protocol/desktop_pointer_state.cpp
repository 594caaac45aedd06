#include "core/protocol/desktop_pointer_state.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

NormalizedPoint clamped(double x, double y) {
  return {std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

}  // namespace

std::optional<NormalizedPoint> DesktopPointerState::point(double x, double y,
                                                          bool dragging) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const NormalizedPoint p{x, y};
  if (p.isValid()) return p;
  if (dragging && !buttons_.empty()) return clamped(x, y);
  return std::nullopt;
}

std::optional<InputEvent> DesktopPointerState::button(std::int64_t index, bool down, double x,
                                                      double y, std::int64_t clicks) {
  if (index < 0 || index > 2) return std::nullopt;
  if (!down && !buttons_.contains(index)) return std::nullopt;
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  clicks = std::clamp<std::int64_t>(clicks, 1, 3);

  const NormalizedPoint p{x, y};
  if (p.isValid()) {
    if (down) {
      buttons_.insert(index);
    } else {
      buttons_.erase(index);
    }
    return InputEvent::Button{index, down, p, clicks};
  }
  if (down) return std::nullopt;
  buttons_.erase(index);
  return InputEvent::Button{index, false, clamped(x, y), clicks};
}

}  // namespace hx
