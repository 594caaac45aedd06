#pragma once

#include <QWidget>
#include <cstdint>

#include "core/git/git_graph_layout.h"
#include "remote/gitviews/git_rail_geometry.h"

namespace hx {

// One row's share of the commit graph at the left of a history row: as wide
// as the history's lanes need, as high as its row.
class GitGraphRailCanvas : public QWidget {
 public:
  GitGraphRailCanvas(GitGraphLayout::Row row, std::int64_t laneCount, double nodeAnchorY,
                     QWidget* parent = nullptr);

  void setRow(GitGraphLayout::Row row, std::int64_t laneCount, double nodeAnchorY);
  QSize sizeHint() const override;

  // Draws `geometry` with its top-left corner at the painter's origin.
  static void paint(QPainter& painter, const GitRailGeometry& geometry);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  GitGraphLayout::Row row_;
  std::int64_t laneCount_ = 1;
  double nodeAnchorY_ = 0;
};

}  // namespace hx
