#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/git/git_graph_layout.h"
#include "remote/gitviews/view_look.h"

namespace hx {

// What the commit history's rail draws in one row, in the views' points with
// y measured from the row's top: the lane pieces, the disc that clears them
// under the node, and the node. Drawn row under row, the rows' pieces meet.
struct GitRailGeometry {
  struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  // A straight line from `from` to `to`, or a cubic curve when `controls` is
  // set.
  struct Path {
    Point from;
    std::optional<std::pair<Point, Point>> controls;
    Point to;
    friend bool operator==(const Path&, const Path&) = default;
  };
  enum class Cap { butt, round };
  enum class Join { miter, round };
  struct Pen {
    ViewColor color;
    double width = 1;
    Cap cap = Cap::butt;
    Join join = Join::miter;
    // On, off, ... in points; empty for a solid line.
    std::vector<double> dashes;

    // The dashes as Qt counts them: in multiples of the pen's width.
    std::vector<double> dashesInPenWidths() const;
    friend bool operator==(const Pen&, const Pen&) = default;
  };
  struct Stroke {
    Path path;
    Pen pen;
    friend bool operator==(const Stroke&, const Stroke&) = default;
  };
  struct Circle {
    Point center;
    double diameter = 0;
    // Filled with `fill`, or outlined with `pen`.
    std::optional<ViewColor> fill;
    std::optional<Pen> pen;
    friend bool operator==(const Circle&, const Circle&) = default;
  };

  double width = 0;
  double height = 0;
  double nodeY = 0;
  double bend = 0;
  // In drawing order, before the clearing disc and the node.
  std::vector<Stroke> strokes;
  Circle clearing;
  Circle node;

  // A row `height` points high whose node wants its centre at `nodeAnchorY`.
  static GitRailGeometry make(const GitGraphLayout::Row& row, std::int64_t laneCount,
                              double nodeAnchorY, double height, ColorScheme scheme);

  // The rail's width for a history of `laneCount` lanes, the same in each row.
  static double railWidth(std::int64_t laneCount);
  static double laneX(std::int64_t lane);
  // Colour 0 is the accent, odd ones a neutral grey of the scheme, the others
  // a lighter accent.
  static ViewColor laneColor(std::int64_t colorIndex, ColorScheme scheme);
};

}  // namespace hx
