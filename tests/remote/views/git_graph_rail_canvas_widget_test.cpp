#include <gtest/gtest.h>

#include <QPainter>
#include <QVBoxLayout>
#include <memory>

#include "remote/gitviews/qt/git_graph_rail_canvas.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"

namespace hx {

namespace {

constexpr int rowHeight = 30;

GitCommitEntry commit(std::string id, std::vector<std::string> parents,
                      std::vector<GitCommitRefBadge> refs = {}) {
  return GitCommitEntry{
      .id = std::move(id), .subject = "s", .parents = std::move(parents), .refs = std::move(refs)};
}

// A history with uncommitted changes, a merge and a side branch: newest
// first, every commit before its parents.
GitGraphLayout sampleHistory() {
  const std::vector<GitCommitEntry> commits{
      commit("h", {"m"}), commit("m", {"a", "b"}), commit("b", {"c"}),
      commit("a", {"c"}), commit("c", {"d"}),      commit("d", {}),
  };
  return GitGraphLayout::build(commits, std::string("h"), "main", 2);
}

// The history's rail drawn row under row, as the history shows it.
QImage drawHistory(const GitGraphLayout& layout, ColorScheme scheme) {
  ViewStyle::apply(scheme);
  QWidget column;
  auto* rows = new QVBoxLayout(&column);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (const auto& row : layout.rows) {
    auto* canvas = new GitGraphRailCanvas(row, layout.laneCount, 15);
    canvas->setFixedHeight(rowHeight);
    rows->addWidget(canvas);
  }
  column.setAutoFillBackground(true);
  QPalette palette = column.palette();
  palette.setColor(QPalette::Window, ViewStyle::color(ColorRole::controlBackground, scheme));
  column.setPalette(palette);
  column.resize(int(GitRailGeometry::railWidth(layout.laneCount)),
                rowHeight * int(layout.rows.size()));
  column.ensurePolished();
  QImage image(column.size(), QImage::Format_ARGB32);
  column.render(&image);
  return image;
}

class GitGraphRailCanvasWidgetTest : public ::testing::TestWithParam<ColorScheme> {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
  }
};

TEST_P(GitGraphRailCanvasWidgetTest, HistoryDrawsAJoinedGraphWithRingAndDisc) {
  const ColorScheme scheme = GetParam();
  const GitGraphLayout layout = sampleHistory();
  ASSERT_GE(layout.laneCount, 2);
  const QImage image = drawHistory(layout, scheme);
  const QString name = scheme == ColorScheme::dark ? "rail-dark.png" : "rail-light.png";
  image.save(test::screenshotPath(name));
  const QColor background = ViewStyle::color(ColorRole::controlBackground, scheme);
  // How much of `color` covers a pixel, from 0 (background) to 1; a lane's
  // 1.6-point line antialiased on a pixel column covers about 0.8.
  const auto coverage = [&](int x, int y, ViewColor color) {
    const QColor full = test::over(color, background);
    const QColor seen = image.pixelColor(x, y);
    double best = 0;
    for (auto channel : {&QColor::red, &QColor::green, &QColor::blue}) {
      const int span = (full.*channel)() - (background.*channel)();
      if (std::abs(span) > std::abs(best))
        best = double((seen.*channel)() - (background.*channel)()) / span;
    }
    return best;
  };

  // Every solid lane piece covers its lane's x all down the row, so rows
  // meet without a gap.
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    const int top = int(r) * rowHeight;
    for (const auto& segment : layout.rows[r].segments) {
      const auto* through = std::get_if<GitGraphLayout::PassThrough>(&segment.kind);
      if (!through || segment.dashed) continue;
      const int x = int(GitRailGeometry::laneX(through->lane));
      const ViewColor color = GitRailGeometry::laneColor(segment.colorIndex, scheme);
      for (int y = top; y < top + rowHeight; ++y) {
        EXPECT_GT(coverage(x, y, color), 0.6)
            << "row " << r << " lane " << through->lane << " y " << y;
      }
    }
  }

  // The working tree's dashed lane down to the head leaves gaps.
  const auto& working = layout.rows.front();
  ASSERT_EQ(working.nodeStyle, GitGraphLayout::NodeStyle::workingTree);
  const int laneX = int(GitRailGeometry::laneX(working.nodeLane));
  int gaps = 0;
  int dashes = 0;
  for (int y = 15 + 6; y < rowHeight + 15 - 6; ++y) {
    const double covered = coverage(laneX, y, chatGitBlue);
    gaps += covered < 0.4 ? 1 : 0;
    dashes += covered > 0.6 ? 1 : 0;
  }
  EXPECT_GT(gaps, 0);
  EXPECT_GT(dashes, 0);
  const auto inkAt = [&](int x, int y) {
    return !test::near(image.pixelColor(x, y), background, 12);
  };

  // The working tree's ring has a clear centre; the head's disc is filled.
  EXPECT_FALSE(inkAt(laneX, 15)) << test::describe(image.pixelColor(laneX, 15));
  EXPECT_TRUE(inkAt(laneX + 4, 15));
  const auto& head = layout.rows[1];
  ASSERT_EQ(head.nodeStyle, GitGraphLayout::NodeStyle::headCommit);
  const QPoint headCentre(int(GitRailGeometry::laneX(head.nodeLane)), rowHeight + 15);
  EXPECT_TRUE(test::near(image.pixelColor(headCentre), ViewStyle::color(chatGitBlue), 6))
      << test::describe(image.pixelColor(headCentre));
}

INSTANTIATE_TEST_SUITE_P(Schemes, GitGraphRailCanvasWidgetTest,
                         ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const auto& info) {
                           return info.param == ColorScheme::dark ? "Dark" : "Light";
                         });

}  // namespace
}  // namespace hx
