#include "remote/chatviews/qt/chat_toast_overlay.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <utility>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

// The capsule's padding, the shadow's reach below it and the gap above.
constexpr int toastPadX = 16;
constexpr int toastPadY = 10;
constexpr int toastShadowRadius = 4;
constexpr int toastShadowDrop = 2;
constexpr int toastGapAbove = 12;

}  // namespace

ChatToastOverlay::ChatToastOverlay(QWidget* covered, std::function<void()> tap)
    : QWidget(covered), tap_(std::move(tap)) {
  setObjectName("toast");
  setCursor(Qt::PointingHandCursor);
  setFont(ViewStyle::font(13, QFont::Medium, false, covered));
  covered->installEventFilter(this);
  hide();
}

void ChatToastOverlay::setMessage(const std::optional<std::string>& message) {
  text_ = message ? toQString(*message) : QString();
  setAccessibleName(text_);
  setVisible(message.has_value());
  if (message) {
    place();
    raise();
  }
  update();
}

QSize ChatToastOverlay::sizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  return {metrics.horizontalAdvance(text_) + 2 * toastPadX + 2 * toastShadowRadius,
          metrics.height() + 2 * toastPadY + toastShadowRadius + toastShadowDrop};
}

void ChatToastOverlay::place() {
  const QWidget* covered = parentWidget();
  const QSize size = sizeHint().boundedTo(covered->size());
  setGeometry((covered->width() - size.width()) / 2, toastGapAbove, size.width(), size.height());
}

bool ChatToastOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
  return QWidget::eventFilter(watched, event);
}

void ChatToastOverlay::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && tap_)
    tap_();
}

void ChatToastOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const ColorScheme scheme = ViewStyle::current();
  const QRectF capsule = QRectF(rect()).adjusted(toastShadowRadius, 0, -toastShadowRadius,
                                                 -(toastShadowRadius + toastShadowDrop));
  const double radius = capsule.height() / 2;
  // A soft shadow: black at a third of its opacity, spread in rings.
  for (int ring = toastShadowRadius; ring > 0; --ring) {
    QPainterPath shade;
    shade.addRoundedRect(capsule.translated(0, toastShadowDrop).adjusted(-ring, -ring, ring, ring),
                         radius + ring, radius + ring);
    painter.fillPath(shade,
                     QColor(0, 0, 0, int(std::lround(0.33 * 255 / (toastShadowRadius + 1)))));
  }
  QPainterPath shape;
  shape.addRoundedRect(capsule, radius, radius);
  painter.fillPath(shape, ViewStyle::color(ColorRole::controlBackground, scheme));
  painter.setPen(ViewStyle::color(ColorRole::primary, scheme));
  painter.drawText(capsule, Qt::AlignCenter, text_);
}

}  // namespace hx
