#include "core/protocol/viewport_mapping.h"

#include <algorithm>
#include <cmath>

namespace hx::ViewportMapping {

std::optional<NormalizedPoint> unbounded(double x, double y, double viewWidth, double viewHeight,
                                         double desktopWidth, double desktopHeight) {
  for (double v : {x, y, viewWidth, viewHeight, desktopWidth, desktopHeight}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  for (double size : {viewWidth, viewHeight, desktopWidth, desktopHeight}) {
    if (size <= 0) return std::nullopt;
  }
  const double scale = std::min(viewWidth / desktopWidth, viewHeight / desktopHeight);
  const double shownWidth = desktopWidth * scale;
  const double shownHeight = desktopHeight * scale;
  const NormalizedPoint point{(x - (viewWidth - shownWidth) / 2) / shownWidth,
                              (y - (viewHeight - shownHeight) / 2) / shownHeight};
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
  return point;
}

std::optional<NormalizedPoint> normalized(double x, double y, double viewWidth, double viewHeight,
                                          double desktopWidth, double desktopHeight) {
  auto point = unbounded(x, y, viewWidth, viewHeight, desktopWidth, desktopHeight);
  if (!point || !point->isValid()) return std::nullopt;
  return point;
}

}  // namespace hx::ViewportMapping
