#include "host/app/qt/network_status_bar.h"

#include <QCursor>
#include <QEnterEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace hx {
namespace {

constexpr int barWidth = 3;
constexpr int barSpacing = 2;
constexpr int barsWidth = 4 * barWidth + 3 * barSpacing;
constexpr int labelSpacing = 6;
constexpr int verticalInset = 4;

QString barText(const std::string& text) { return QString::fromStdString(text); }

QLabel* rowLabel(const NetworkStatusBarModel::Row& row, QWidget* parent) {
  using Style = NetworkStatusBarModel::Row::Style;
  auto* label = new QLabel(barText(row.text), parent);
  QFont font = label->font();
  QPalette palette = label->palette();
  switch (row.style) {
    case Style::headline:
      font.setBold(true);
      font.setPointSizeF(font.pointSizeF() * 1.15);
      break;
    case Style::subheadlineBold:
      font.setBold(true);
      break;
    case Style::caption:
      font.setPointSizeF(font.pointSizeF() * 0.85);
      palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
      break;
    case Style::body:
      break;
  }
  // Digits keep their width, so changing figures do not jitter.
  font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
  label->setFont(font);
  label->setPalette(palette);
  return label;
}

}  // namespace

NetworkStatusBar::NetworkStatusBar(QWidget* parent, Clock clock) : QToolButton(parent), clock_(std::move(clock)) {
  setAutoRaise(true);
  setAccessibleName("Connection");
  setAccessibleDescription("Connection details");
  setAttribute(Qt::WA_Hover);

  panel_ = new QFrame(this, Qt::Popup);
  panel_->setFixedSize(NetworkStatusBarModel::panelWidth, NetworkStatusBarModel::panelHeight);
  panel_->setFrameShape(QFrame::StyledPanel);
  // A click on the bar that closes the panel must not reach the bar again
  // and reopen it.
  panel_->setAttribute(Qt::WA_NoMouseReplay);
  panel_->setMouseTracking(true);
  panel_->installEventFilter(this);
  auto* outer = new QVBoxLayout(panel_);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(panel_);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  rows_ = new QVBoxLayout(content);
  rows_->setSpacing(10);
  scroll->setWidget(content);
  outer->addWidget(scroll);

  dismissal_ = new QTimer(this);
  dismissal_->setSingleShot(true);
  connect(dismissal_, &QTimer::timeout, this, [this] {
    model_.tick(clock_());
    sync();
  });
  connect(this, &QToolButton::clicked, this, [this] {
    model_.click();
    sync();
  });
  fillPanel();
}

NetworkStatusBar::~NetworkStatusBar() { panel_->removeEventFilter(this); }

void NetworkStatusBar::setSnapshot(const NetworkStatusSnapshot& snapshot) {
  if (snapshot == snapshot_) return;
  snapshot_ = snapshot;
  updateGeometry();
  update();
  fillPanel();
}

QSize NetworkStatusBar::sizeHint() const {
  const QFontMetrics metrics(font());
  const int titleWidth = metrics.horizontalAdvance(barText(snapshot_.quality.title));
  const int height = std::max(14, metrics.height()) + 2 * verticalInset;
  return {barsWidth + labelSpacing + titleWidth + 4, height};
}

void NetworkStatusBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, false);
  const QColor accent = palette().color(QPalette::Highlight);
  QColor dim = palette().color(QPalette::WindowText);
  dim.setAlphaF(0.25);
  const int bottom = height() - verticalInset;
  int x = 2;
  for (const auto& bar : NetworkStatusBarModel::bars(snapshot_.quality)) {
    painter.fillRect(QRect(x, bottom - bar.height, barWidth, bar.height), bar.lit ? accent : dim);
    x += barWidth + barSpacing;
  }
  if (NetworkStatusBarModel::showsQuestionMark(snapshot_.quality)) {
    QFont mark = font();
    mark.setPixelSize(10);
    mark.setBold(true);
    painter.setFont(mark);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(2, verticalInset, barsWidth, height() - 2 * verticalInset), Qt::AlignCenter, "?");
  }
  painter.setFont(font());
  painter.setPen(palette().color(QPalette::WindowText));
  const QRect titleRect(2 + barsWidth + labelSpacing, 0, width() - barsWidth - labelSpacing - 2, height());
  const QString title = fontMetrics().elidedText(barText(snapshot_.quality.title), Qt::ElideRight, titleRect.width());
  painter.drawText(titleRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title);
}

void NetworkStatusBar::enterEvent(QEnterEvent* event) {
  QToolButton::enterEvent(event);
  pointerMoved(event->globalPosition().toPoint());
}

void NetworkStatusBar::leaveEvent(QEvent* event) {
  QToolButton::leaveEvent(event);
  pointerMoved(QCursor::pos());
}

void NetworkStatusBar::hideEvent(QHideEvent* event) {
  QToolButton::hideEvent(event);
  pointerInside_ = false;
  model_.dismissed();
  sync();
}

bool NetworkStatusBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched != panel_) return QToolButton::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Enter:
    case QEvent::Leave:
      pointerMoved(QCursor::pos());
      break;
    case QEvent::MouseMove:
      // The open panel holds the pointer, so the bar sees no enter or leave
      // of its own meanwhile: the panel's moves tell where the pointer is.
      pointerMoved(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      break;
    case QEvent::Hide:
      // Closed by the system (a click elsewhere, Escape).
      if (!syncing_ && model_.details()) {
        model_.dismissed();
        sync();
      }
      break;
    default:
      break;
  }
  return false;
}

void NetworkStatusBar::pointerMoved(QPoint global) {
  const bool inside = rect().contains(mapFromGlobal(global)) ||
                      (panel_->isVisible() && panel_->frameGeometry().contains(global));
  if (inside == pointerInside_) return;
  pointerInside_ = inside;
  model_.hoverChanged(inside, clock_());
  sync();
}

void NetworkStatusBar::sync() {
  syncing_ = true;
  if (model_.details() && !panel_->isVisible() && isVisible()) {
    panel_->move(mapToGlobal(QPoint(0, height())));
    panel_->show();
  } else if (!model_.details() && panel_->isVisible()) {
    panel_->hide();
  }
  syncing_ = false;
  if (const auto deadline = model_.dismissalDeadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_());
    dismissal_->start(static_cast<int>(std::max<std::int64_t>(0, left.count())));
  } else {
    dismissal_->stop();
  }
}

void NetworkStatusBar::fillPanel() {
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  QWidget* content = rows_->parentWidget();
  for (const auto& row : NetworkStatusBarModel::detailRows(snapshot_)) {
    if (row.kind == NetworkStatusBarModel::Row::Kind::divider) {
      auto* line = new QFrame(content);
      line->setFrameShape(QFrame::HLine);
      line->setFrameShadow(QFrame::Sunken);
      rows_->addWidget(line);
    } else {
      rows_->addWidget(rowLabel(row, content));
    }
  }
  rows_->addStretch();
}

}  // namespace hx
