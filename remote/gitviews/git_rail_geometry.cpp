#include "remote/gitviews/git_rail_geometry.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace hx {
namespace {

constexpr double laneSpacing = 14;
constexpr double firstLaneX = 11;
constexpr double minimumWidth = 26;
constexpr double highestNodeY = 12;
constexpr double nodeBottomMargin = 10;
constexpr double clearingDiameter = 11.6;

}  // namespace

std::vector<double> GitRailGeometry::Pen::dashesInPenWidths() const {
  std::vector<double> result;
  result.reserve(dashes.size());
  for (double dash : dashes) result.push_back(dash / width);
  return result;
}

double GitRailGeometry::railWidth(std::int64_t laneCount) {
  const double extraLanes = static_cast<double>(std::max<std::int64_t>(laneCount - 1, 0));
  return std::max(22 + laneSpacing * extraLanes, minimumWidth);
}

double GitRailGeometry::laneX(std::int64_t lane) {
  return firstLaneX + laneSpacing * static_cast<double>(lane);
}

ViewColor GitRailGeometry::laneColor(std::int64_t colorIndex, ColorScheme scheme) {
  if (colorIndex == 0) return chatGitBlue;
  if (colorIndex % 2 != 0) {
    return scheme == ColorScheme::dark ? ViewColor{1, 1, 1, 0.4} : ViewColor{0, 0, 0, 0.3};
  }
  return chatGitBlue.withOpacity(0.52);
}

GitRailGeometry GitRailGeometry::make(const GitGraphLayout::Row& row, std::int64_t laneCount,
                                      double nodeAnchorY, double height, ColorScheme scheme) {
  GitRailGeometry geometry;
  geometry.width = railWidth(laneCount);
  geometry.height = height;
  const double h = height;
  // Limited to [12, h − 10], and 12 when the row is too low for that range.
  const double y = std::max(std::min(nodeAnchorY, h - nodeBottomMargin), highestNodeY);
  geometry.nodeY = y;
  geometry.bend = 0.46 * std::max(1.0, h - y);
  const double bend = geometry.bend;

  for (const GitGraphLayout::Segment& segment : row.segments) {
    Path path = std::visit(
        [&](const auto& kind) -> Path {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, GitGraphLayout::PassThrough>) {
            return {{laneX(kind.lane), 0}, std::nullopt, {laneX(kind.lane), h}};
          } else if constexpr (std::is_same_v<Kind, GitGraphLayout::TopToCenter>) {
            const double a = laneX(kind.fromLane);
            const double b = laneX(kind.toLane);
            if (kind.fromLane == kind.toLane) return {{a, 0}, std::nullopt, {b, y}};
            return {{a, 0}, std::pair{Point{a, 0.56 * y}, Point{b, 0.44 * y}}, {b, y}};
          } else {
            const double a = laneX(kind.fromLane);
            const double b = laneX(kind.toLane);
            if (kind.fromLane == kind.toLane) return {{a, y}, std::nullopt, {b, h}};
            return {{a, y}, std::pair{Point{a, y + bend}, Point{b, h - bend}}, {b, h}};
          }
        },
        segment.kind);
    Pen pen{laneColor(segment.colorIndex, scheme), 1.6, Cap::round, Join::round, {}};
    if (segment.dashed) pen.dashes = {3, 2.8};
    geometry.strokes.push_back({std::move(path), std::move(pen)});
  }

  const Point center{laneX(row.nodeLane), y};
  geometry.clearing = {center, clearingDiameter, roleColor(ColorRole::controlBackground, scheme),
                       std::nullopt};
  switch (row.nodeStyle) {
    case GitGraphLayout::NodeStyle::workingTree:
      geometry.node = {center, 8.4, std::nullopt,
                       Pen{chatGitBlue.withOpacity(0.8), 1.5, Cap::round, Join::miter, {2.2, 2.0}}};
      break;
    case GitGraphLayout::NodeStyle::headCommit:
      geometry.node = {center, 8.6, chatGitBlue, std::nullopt};
      break;
    case GitGraphLayout::NodeStyle::mergeCommit:
      geometry.node = {center, 8, std::nullopt,
                       Pen{laneColor(row.nodeColorIndex, scheme), 1.7, Cap::butt, Join::miter, {}}};
      break;
    case GitGraphLayout::NodeStyle::standardCommit:
      geometry.node = {center, 6.6, laneColor(row.nodeColorIndex, scheme), std::nullopt};
      break;
  }
  return geometry;
}

}  // namespace hx
