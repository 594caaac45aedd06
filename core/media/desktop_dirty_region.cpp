#include "core/media/desktop_dirty_region.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace hx {
namespace {

struct Box {
  double minX, minY, maxX, maxY;
};

bool finite(const DesktopDirtyRegion::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

// Length of the union of vertical spans given in order of their start.
double coveredLength(const std::vector<std::pair<double, double>>& spans) {
  double covered = 0;
  double reach = -std::numeric_limits<double>::infinity();
  for (const auto& [start, end] : spans) {
    covered += std::max(0.0, end - std::max(start, reach));
    reach = std::max(reach, end);
  }
  return covered;
}

}  // namespace

std::optional<double> DesktopDirtyRegion::fraction(std::optional<std::span<const Rect>> rects,
                                                   const Rect& bounds) {
  if (!rects) return std::nullopt;
  if (!finite(bounds) || !(bounds.width > 0) || !(bounds.height > 0)) return std::nullopt;
  if (rects->size() > maximumRects) return std::nullopt;
  for (const Rect& r : *rects) {
    if (!finite(r) || r.width < 0 || r.height < 0) return std::nullopt;
  }

  const Box frame{bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height};
  std::vector<Box> clipped;
  std::vector<double> edges;
  for (const Rect& r : *rects) {
    const Box box{std::max(r.x, frame.minX), std::max(r.y, frame.minY),
                  std::min(r.x + r.width, frame.maxX), std::min(r.y + r.height, frame.maxY)};
    if (!(box.maxX > box.minX) || !(box.maxY > box.minY)) continue;  // outside, or empty
    clipped.push_back(box);
    edges.push_back(box.minX);
    edges.push_back(box.maxX);
  }
  // Ordered by top edge once, so every strip collects its spans already sorted.
  std::sort(clipped.begin(), clipped.end(),
            [](const Box& a, const Box& b) { return a.minY < b.minY; });
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  // Sweep vertical strips between neighbouring edges; inside one strip every
  // rectangle spans it fully, so its covered area is width x union of spans.
  double area = 0;
  std::vector<std::pair<double, double>> spans;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const double x0 = edges[i];
    const double x1 = edges[i + 1];
    spans.clear();
    for (const Box& box : clipped) {
      if (box.minX < x1 && box.maxX > x0) spans.emplace_back(box.minY, box.maxY);
    }
    area += (x1 - x0) * coveredLength(spans);
  }

  const double result = area / (bounds.width * bounds.height);
  if (std::isnan(result)) return std::nullopt;  // only for bounds beyond double range
  return std::clamp(result, 0.0, 1.0);
}

}  // namespace hx
