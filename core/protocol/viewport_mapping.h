#pragma once

#include <optional>

#include "core/protocol/normalized_point.h"

namespace hx::ViewportMapping {

// The desktop point under view point (x, y), for a view that shows the whole
// desktop scaled to fit and centred. Nothing for a point on the bars around
// the picture, or for sizes that are not finite and positive.
std::optional<NormalizedPoint> normalized(double x, double y, double viewWidth, double viewHeight,
                                          double desktopWidth, double desktopHeight);

// The same mapping without the bounds: points on the bars give coordinates
// below 0 or above 1 (a drag that left the picture). Nothing for sizes that
// are not finite and positive, or a result that is not finite.
std::optional<NormalizedPoint> unbounded(double x, double y, double viewWidth, double viewHeight,
                                         double desktopWidth, double desktopHeight);

}  // namespace hx::ViewportMapping
