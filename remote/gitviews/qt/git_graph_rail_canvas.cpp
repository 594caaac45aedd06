#include "remote/gitviews/qt/git_graph_rail_canvas.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

QPen toPen(const GitRailGeometry::Pen& pen) {
  QPen result(ViewStyle::color(pen.color), pen.width);
  result.setCapStyle(pen.cap == GitRailGeometry::Cap::round ? Qt::RoundCap : Qt::FlatCap);
  result.setJoinStyle(pen.join == GitRailGeometry::Join::round ? Qt::RoundJoin : Qt::MiterJoin);
  result.setMiterLimit(10);
  if (!pen.dashes.empty()) {
    const std::vector<double> widths = pen.dashesInPenWidths();
    result.setDashPattern(QList<qreal>(widths.begin(), widths.end()));
    result.setDashOffset(0);
  }
  return result;
}

QPointF toPoint(const GitRailGeometry::Point& point) { return {point.x, point.y}; }

void paintCircle(QPainter& painter, const GitRailGeometry::Circle& circle) {
  const double radius = circle.diameter / 2;
  const QRectF box(circle.center.x - radius, circle.center.y - radius, circle.diameter,
                   circle.diameter);
  if (circle.fill) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(ViewStyle::color(*circle.fill));
    painter.drawEllipse(box);
  }
  if (circle.pen) {
    painter.setPen(toPen(*circle.pen));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box);
  }
}

}  // namespace

GitGraphRailCanvas::GitGraphRailCanvas(GitGraphLayout::Row row, std::int64_t laneCount,
                                       double nodeAnchorY, QWidget* parent)
    : QWidget(parent) {
  setRow(std::move(row), laneCount, nodeAnchorY);
  // Decoration: the row's text says what the graph shows.
  setFocusPolicy(Qt::NoFocus);
}

void GitGraphRailCanvas::setRow(GitGraphLayout::Row row, std::int64_t laneCount,
                                double nodeAnchorY) {
  row_ = std::move(row);
  laneCount_ = laneCount;
  nodeAnchorY_ = nodeAnchorY;
  setFixedWidth(int(std::ceil(GitRailGeometry::railWidth(laneCount_))));
  update();
}

QSize GitGraphRailCanvas::sizeHint() const {
  return {int(std::ceil(GitRailGeometry::railWidth(laneCount_))),
          int(std::ceil(nodeAnchorY_ + 10))};
}

void GitGraphRailCanvas::paint(QPainter& painter, const GitRailGeometry& geometry) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  for (const GitRailGeometry::Stroke& stroke : geometry.strokes) {
    QPainterPath path(toPoint(stroke.path.from));
    if (stroke.path.controls) {
      path.cubicTo(toPoint(stroke.path.controls->first), toPoint(stroke.path.controls->second),
                   toPoint(stroke.path.to));
    } else {
      path.lineTo(toPoint(stroke.path.to));
    }
    painter.setPen(toPen(stroke.pen));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
  paintCircle(painter, geometry.clearing);
  paintCircle(painter, geometry.node);
  painter.restore();
}

void GitGraphRailCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const GitRailGeometry geometry =
      GitRailGeometry::make(row_, laneCount_, nodeAnchorY_, height(), ViewStyle::current());
  // Centred in its frame.
  painter.translate((width() - geometry.width) / 2, 0);
  paint(painter, geometry);
}

}  // namespace hx
