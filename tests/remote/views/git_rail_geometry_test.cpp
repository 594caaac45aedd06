#include "remote/gitviews/git_rail_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace hx {
namespace {

using Geometry = GitRailGeometry;
using Layout = GitGraphLayout;

Layout::Row rowWith(std::vector<Layout::Segment> segments,
                    Layout::NodeStyle style = Layout::NodeStyle::standardCommit,
                    std::int64_t nodeLane = 0, std::int64_t colorIndex = 0) {
  Layout::Row row;
  row.nodeLane = nodeLane;
  row.nodeColorIndex = colorIndex;
  row.nodeStyle = style;
  row.segments = std::move(segments);
  return row;
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-3) << i;
}

TEST(GitRailGeometryTest, WidthFollowsTheLaneCountWithAFloor) {
  struct Case {
    std::int64_t lanes;
    double width;
  };
  for (const Case& c : {Case{-3, 26}, Case{0, 26}, Case{1, 26}, Case{2, 36}, Case{7, 106}}) {
    EXPECT_DOUBLE_EQ(Geometry::make(rowWith({}), c.lanes, 12, 30, ColorScheme::light).width,
                     c.width)
        << c.lanes;
  }
}

TEST(GitRailGeometryTest, NodeStaysBetweenTheTopMarginAndTheBottomMargin) {
  struct Case {
    double height;
    double anchor;
    double nodeY;
  };
  for (const Case& c : {Case{20, 0, 12}, Case{20, 15, 12}, Case{20, 99, 12}, Case{8, 4, 12},
                        Case{40, 35, 30}, Case{40, 5, 12}, Case{40, 21, 21}}) {
    const Geometry geometry =
        Geometry::make(rowWith({}), 1, c.anchor, c.height, ColorScheme::light);
    EXPECT_DOUBLE_EQ(geometry.nodeY, c.nodeY) << "h " << c.height << " anchor " << c.anchor;
    EXPECT_DOUBLE_EQ(geometry.node.center.y, c.nodeY);
    EXPECT_DOUBLE_EQ(geometry.clearing.center.y, c.nodeY);
  }
}

TEST(GitRailGeometryTest, SegmentsBetweenLanesCurveAndWithinALaneRunStraight) {
  const Layout::Row row = rowWith({
      {Layout::CenterToBottom{0, 1}, 1, false},
      {Layout::TopToCenter{1, 0}, 2, false},
      {Layout::TopToCenter{0, 0}, 0, false},
      {Layout::CenterToBottom{0, 0}, 0, false},
      {Layout::PassThrough{2}, 3, false},
  });
  const Geometry g = Geometry::make(row, 3, 16, 40, ColorScheme::light);
  ASSERT_EQ(g.strokes.size(), 5u);
  EXPECT_DOUBLE_EQ(g.bend, 0.46 * 24);

  const Geometry::Path& down = g.strokes[0].path;
  EXPECT_EQ(down.from, (Geometry::Point{11, 16}));
  ASSERT_TRUE(down.controls);
  EXPECT_DOUBLE_EQ(down.controls->first.x, 11);
  EXPECT_NEAR(down.controls->first.y, 27.04, 1e-9);
  EXPECT_DOUBLE_EQ(down.controls->second.x, 25);
  EXPECT_NEAR(down.controls->second.y, 28.96, 1e-9);
  EXPECT_EQ(down.to, (Geometry::Point{25, 40}));

  const Geometry::Path& up = g.strokes[1].path;
  EXPECT_EQ(up.from, (Geometry::Point{25, 0}));
  ASSERT_TRUE(up.controls);
  EXPECT_NEAR(up.controls->first.y, 0.56 * 16, 1e-9);
  EXPECT_DOUBLE_EQ(up.controls->first.x, 25);
  EXPECT_NEAR(up.controls->second.y, 0.44 * 16, 1e-9);
  EXPECT_DOUBLE_EQ(up.controls->second.x, 11);
  EXPECT_EQ(up.to, (Geometry::Point{11, 16}));

  EXPECT_EQ(g.strokes[2].path, (Geometry::Path{{11, 0}, std::nullopt, {11, 16}}));
  EXPECT_EQ(g.strokes[3].path, (Geometry::Path{{11, 16}, std::nullopt, {11, 40}}));
  EXPECT_EQ(g.strokes[4].path, (Geometry::Path{{39, 0}, std::nullopt, {39, 40}}));
}

TEST(GitRailGeometryTest, LaneColoursByIndexAndScheme) {
  struct Case {
    std::int64_t index;
    ColorScheme scheme;
    ViewColor color;
  };
  for (const Case& c : {
           Case{0, ColorScheme::light, chatGitBlue},
           Case{0, ColorScheme::dark, chatGitBlue},
           Case{3, ColorScheme::dark, {1, 1, 1, 0.4}},
           Case{3, ColorScheme::light, {0, 0, 0, 0.3}},
           Case{1, ColorScheme::dark, {1, 1, 1, 0.4}},
           Case{4, ColorScheme::light, chatGitBlue.withOpacity(0.52)},
           Case{2, ColorScheme::dark, chatGitBlue.withOpacity(0.52)},
       }) {
    EXPECT_EQ(Geometry::laneColor(c.index, c.scheme), c.color) << c.index;
  }
}

TEST(GitRailGeometryTest, DashedLanesKeepTheirPatternInBothSchemesCountedInPenWidths) {
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    const Geometry g = Geometry::make(
        rowWith({{Layout::CenterToBottom{0, 0}, 0, true}, {Layout::PassThrough{1}, 1, false}},
                Layout::NodeStyle::workingTree),
        2, 12, 30, scheme);
    EXPECT_EQ(g.strokes[0].pen.dashes, (std::vector<double>{3, 2.8}));
    expectNear(g.strokes[0].pen.dashesInPenWidths(), {1.875, 1.75});
    EXPECT_TRUE(g.strokes[1].pen.dashes.empty());
    EXPECT_EQ(g.strokes[0].pen.cap, Geometry::Cap::round);
    EXPECT_DOUBLE_EQ(g.strokes[0].pen.width, 1.6);
  }
}

TEST(GitRailGeometryTest, NodesByStyleOverAClearingDisc) {
  struct Case {
    Layout::NodeStyle style;
    double diameter;
    bool filled;
  };
  for (const Case& c : {Case{Layout::NodeStyle::workingTree, 8.4, false},
                        Case{Layout::NodeStyle::headCommit, 8.6, true},
                        Case{Layout::NodeStyle::mergeCommit, 8, false},
                        Case{Layout::NodeStyle::standardCommit, 6.6, true}}) {
    const Geometry g = Geometry::make(rowWith({}, c.style, 1, 3), 2, 15, 30, ColorScheme::dark);
    EXPECT_DOUBLE_EQ(g.node.diameter, c.diameter);
    EXPECT_EQ(g.node.fill.has_value(), c.filled);
    EXPECT_EQ(g.node.pen.has_value(), !c.filled);
    EXPECT_EQ(g.node.center, (Geometry::Point{25, 15}));
    EXPECT_DOUBLE_EQ(g.clearing.diameter, 11.6);
    EXPECT_EQ(g.clearing.fill, roleColor(ColorRole::controlBackground, ColorScheme::dark));
  }
  const Geometry ring =
      Geometry::make(rowWith({}, Layout::NodeStyle::workingTree), 1, 12, 30, ColorScheme::light);
  EXPECT_EQ(ring.node.pen->color, chatGitBlue.withOpacity(0.8));
  expectNear(ring.node.pen->dashesInPenWidths(), {1.467, 1.333});
  const Geometry merge = Geometry::make(rowWith({}, Layout::NodeStyle::mergeCommit, 0, 3), 1, 12,
                                        30, ColorScheme::light);
  EXPECT_EQ(merge.node.pen->color, (ViewColor{0, 0, 0, 0.3}));
  EXPECT_EQ(merge.node.pen->cap, Geometry::Cap::butt);
  const Geometry head = Geometry::make(rowWith({}, Layout::NodeStyle::headCommit, 0, 3), 1, 12, 30,
                                       ColorScheme::light);
  EXPECT_EQ(head.node.fill, chatGitBlue);
}

}  // namespace
}  // namespace hx
