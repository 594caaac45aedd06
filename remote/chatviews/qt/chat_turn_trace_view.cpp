#include "remote/chatviews/qt/chat_turn_trace_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

constexpr double lineVerticalInset = 2;
constexpr int stepIndent = 18;
constexpr int detailIndent = 23;

QColor roleOf(ColorRole role, double opacity = 1) {
  return ViewStyle::color(
      roleColor(role, ViewStyle::current())
          .withOpacity(roleColor(role, ViewStyle::current()).opacity * opacity));
}

// The steps' column with the rail along its leading edge.
class StepColumn : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRectF(6, 2, 1, height() - 4),
                     ViewStyle::color(ChatTurnTraceViewModel::railColor(ViewStyle::current())));
  }
};

// A rounded, tinted scrolling area of at most `maxHeight` points.
QWidget* detailArea(QWidget* content, int maxHeight) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  content->setContentsMargins(8, 8, 8, 8);
  const QColor background =
      ViewStyle::color(ChatTurnTraceViewModel::detailBackground(ViewStyle::current()));
  scroll->setStyleSheet(QString("QScrollArea { background: %1; border-radius: 8px; }"
                                "QScrollArea > QWidget > QWidget { background: transparent; }")
                            .arg(background.name(QColor::HexArgb)));
  scroll->setFixedHeight(std::min(maxHeight, content->sizeHint().height() + 2));
  return scroll;
}

QLabel* selectableLabel(const std::string& text, const QFont& font, const QColor& color) {
  auto* label = new QLabel(toQString(text));
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

QWidget* checklistDetail(const ChatTraceStepDetail& detail) {
  using Mark = ChatTraceChecklistRow::Mark;
  auto* column = new QWidget;
  auto* rows = new QVBoxLayout(column);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(5);
  for (const auto& line : detail.checklist) {
    if (!line) continue;
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    if (line->mark != Mark::none) {
      auto* mark = new QLabel;
      if (line->mark == Mark::open) {
        mark->setPixmap(SymbolIcon::ring(11, roleOf(ColorRole::tertiary)));
      } else {
        const bool done = line->mark == Mark::done;
        mark->setPixmap(
            SymbolIcon::pixmap(done ? "checkmark.circle.fill" : "circle.dotted", 11,
                               done ? roleOf(ColorRole::green) : ViewStyle::color(chatGitBlue)));
      }
      mark->setContentsMargins(0, 2, 0, 0);
      row->addWidget(mark, 0, Qt::AlignTop);
    }
    const bool doing = line->mark == Mark::inProgress;
    row->addWidget(
        selectableLabel(line->text, ViewStyle::font(12, doing ? QFont::Medium : QFont::Normal),
                        roleOf(doing ? ColorRole::primary : ColorRole::secondary)),
        1);
    rows->addLayout(row);
  }
  return column;
}

QWidget* diffDetail(const ChatTraceStepDetail& detail) {
  auto* column = new QWidget;
  auto* rows = new QVBoxLayout(column);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(1);
  const QFont mono = ViewStyle::font(11, QFont::Normal, true);
  for (const ChatTraceDiffLine& line : detail.diff) {
    QLabel* label = selectableLabel(line.text, mono, roleOf(line.textColor, line.textOpacity));
    label->setWordWrap(false);
    if (line.background) {
      label->setAutoFillBackground(true);
      QPalette palette = label->palette();
      palette.setColor(
          QPalette::Window,
          ViewStyle::color(roleColor(*line.background, ViewStyle::current()).withOpacity(0.08)));
      label->setPalette(palette);
    }
    rows->addWidget(label);
  }
  rows->addStretch(1);
  return detailArea(column, 210);
}

QWidget* stepDetail(const ChatTraceStepDetail& detail) {
  using Form = ChatTraceStepDetail::Form;
  switch (detail.form) {
    case Form::checklist:
      return checklistDetail(detail);
    case Form::diff:
      return diffDetail(detail);
    case Form::output: {
      auto* holder = new QWidget;
      auto* rows = new QVBoxLayout(holder);
      rows->addWidget(selectableLabel(detail.text, ViewStyle::font(11, QFont::Normal, true),
                                      roleOf(ColorRole::primary, 0.88)));
      rows->addStretch(1);
      return detailArea(holder, 200);
    }
    case Form::text:
      return selectableLabel(detail.text, ViewStyle::font(12), roleOf(ColorRole::secondary));
  }
  return nullptr;
}

QWidget* indented(QWidget* widget) {
  auto* holder = new QWidget;
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(detailIndent, 0, 0, 0);
  row->addWidget(widget);
  return holder;
}

}  // namespace

// --- One line ---

TraceLineButton::TraceLineButton(Look look, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

TraceLineButton::~TraceLineButton() { ShimmerClock::shared().detach(this); }

QSize TraceLineButton::sizeHint() const {
  double width = look_.symbolFrame + look_.spacing +
                 QFontMetricsF(look_.titleFont).horizontalAdvance(look_.title);
  for (const Trailing& t : look_.trailing)
    width += look_.spacing + QFontMetricsF(t.font).horizontalAdvance(t.text);
  if (look_.chevron) width += look_.spacing + look_.chevronPoints;
  const double height = std::max(QFontMetricsF(look_.titleFont).height(), look_.symbolPoints + 2);
  return QSize(int(std::ceil(width)), int(std::ceil(height + 2 * lineVerticalInset)));
}

QSize TraceLineButton::minimumSizeHint() const { return QSize(60, sizeHint().height()); }

void TraceLineButton::showEvent(QShowEvent*) {
  if (shimmering()) ShimmerClock::shared().attach(this);
}

void TraceLineButton::hideEvent(QHideEvent*) { ShimmerClock::shared().detach(this); }

QImage TraceLineButton::glyphs(double width) const {
  const qreal ratio = devicePixelRatioF();
  const double height = this->height();
  QImage image(QSize(int(std::ceil(width * ratio)), int(std::ceil(height * ratio))),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QPixmap symbol = SymbolIcon::pixmap(look_.symbol, int(std::lround(look_.symbolPoints)),
                                            look_.symbolColor, ratio);
  p.drawPixmap(
      QPointF((look_.symbolFrame - look_.symbolPoints) / 2, (height - look_.symbolPoints) / 2),
      symbol);
  const double titleLeft = look_.symbolFrame + look_.spacing;
  p.setFont(look_.titleFont);
  p.setPen(look_.titleColor);
  const double titleWidth = std::max(0.0, width - titleLeft);
  p.drawText(QRectF(titleLeft, 0, titleWidth, height), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(look_.titleFont).elidedText(look_.title, Qt::ElideRight, titleWidth));
  return image;
}

void TraceLineButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The trailing items' width, taken from the title's room.
  double trailingWidth = 0;
  for (const Trailing& t : look_.trailing)
    trailingWidth += look_.spacing + QFontMetricsF(t.font).horizontalAdvance(t.text);
  if (look_.chevron) trailingWidth += look_.spacing + look_.chevronPoints;
  const double natural = look_.symbolFrame + look_.spacing +
                         QFontMetricsF(look_.titleFont).horizontalAdvance(look_.title) + 1;
  const double glyphWidth = std::max(1.0, std::min(natural, width() - trailingWidth));
  const QImage content = glyphs(glyphWidth);
  if (look_.shimmer) {
    const CodexShimmerConfig& config = look_.shimmerConfig;
    shimmer_.paint(painter, QPointF(0, 0), content, config,
                   CodexShimmer::phase(ShimmerClock::shared().seconds(), config),
                   look_.reduceMotion);
  } else {
    painter.drawImage(QPointF(0, 0), content);
  }
  double x = look_.trailingAtEnd ? width() - trailingWidth : glyphWidth;
  for (const Trailing& t : look_.trailing) {
    x += look_.spacing;
    const double w = QFontMetricsF(t.font).horizontalAdvance(t.text);
    painter.setFont(t.font);
    painter.setPen(t.color);
    painter.drawText(QRectF(x, 0, w + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, t.text);
    x += w;
  }
  if (look_.chevron) {
    x += look_.spacing;
    painter.drawPixmap(QPointF(x, (height() - look_.chevronPoints) / 2),
                       SymbolIcon::pixmap(*look_.chevron, int(std::lround(look_.chevronPoints)),
                                          look_.chevronColor, devicePixelRatioF()));
  }
}

// --- The block ---

ChatTurnTraceView::ChatTurnTraceView(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), layout_(new QVBoxLayout(this)) {
  setObjectName("turnTrace");
  setMaximumWidth(maxWidth);
  layout_->setContentsMargins(0, 2, 0, 2);
  layout_->setSpacing(8);
}

void ChatTurnTraceView::setState(const ChatTurnTraceViewState& state, bool reduceMotion) {
  if (built_ && state == state_ && reduceMotion == reduceMotion_) return;
  state_ = state;
  reduceMotion_ = reduceMotion;
  built_ = true;
  rebuild();
}

void ChatTurnTraceView::rebuild() {
  while (QLayoutItem* item = layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  const ColorScheme scheme = ViewStyle::current();
  const CodexShimmerConfig shimmer = ChatTurnTraceViewModel::shimmerConfig(scheme);
  const ChatTurnTraceHeader& header = state_.header;
  using Tone = ChatTurnTraceHeader::Tone;
  TraceLineButton::Look look{.symbol = header.symbol,
                             .symbolColor = header.tone == Tone::failed
                                                ? roleOf(ColorRole::orange)
                                                : roleOf(ColorRole::secondary),
                             .symbolPoints = header.tone == Tone::normal ? 12.5 : 12,
                             .symbolFrame = 14,
                             .spacing = 6,
                             .title = toQString(header.title),
                             .titleFont = ViewStyle::font(13.5, QFont::Medium),
                             .titleColor = roleOf(ColorRole::secondary),
                             .trailingAtEnd = false,
                             .chevronPoints = 10.5,
                             .chevronColor = roleOf(ColorRole::secondary, 0.85),
                             .shimmer = state_.working,
                             .reduceMotion = reduceMotion_,
                             .shimmerConfig = shimmer};
  if (header.chevronExpanded)
    look.chevron = *header.chevronExpanded ? "chevron.down" : "chevron.right";
  auto* head = new TraceLineButton(std::move(look));
  head->setObjectName("trace-header");
  head->setAccessibleName(toQString(header.title));
  connect(head, &QAbstractButton::clicked, this, [this] { actions_.pressHeader(); });
  layout_->addWidget(head);
  if (state_.steps.empty()) return;

  auto* column = new StepColumn;
  auto* steps = new QVBoxLayout(column);
  steps->setContentsMargins(stepIndent, 0, 0, 0);
  steps->setSpacing(8);
  for (const ChatTraceStepRow& step : state_.steps) {
    auto* item = new QVBoxLayout;
    item->setSpacing(6);
    const QColor colour = roleOf(step.failed ? ColorRole::red : ColorRole::secondary);
    TraceLineButton::Look row{.symbol = step.symbol,
                              .symbolColor = colour,
                              .title = toQString(step.title),
                              .titleFont = ViewStyle::font(13),
                              .titleColor = colour,
                              .chevronPoints = 9.5,
                              .chevronColor = roleOf(ColorRole::tertiary),
                              .shimmer = step.live,
                              .reduceMotion = reduceMotion_,
                              .shimmerConfig = shimmer};
    if (step.duration) {
      row.trailing.push_back({toQString(*step.duration), ViewStyle::font(10.5, QFont::Medium),
                              roleOf(ColorRole::tertiary)});
    }
    if (step.exitText) {
      row.trailing.push_back({toQString(*step.exitText),
                              ViewStyle::font(10.5, QFont::DemiBold, true),
                              roleOf(ColorRole::red)});
    }
    if (step.hasDetail) row.chevron = step.expanded ? "chevron.up" : "chevron.down";
    auto* button = new TraceLineButton(std::move(row));
    button->setObjectName(toQString("trace-step-" + step.id));
    button->setAccessibleName(toQString(step.title));
    connect(button, &QAbstractButton::clicked, this,
            [this, id = step.id] { actions_.pressStep(id); });
    item->addWidget(button);
    if (step.preview) {
      QLabel* preview = selectableLabel(*step.preview, ViewStyle::font(11, QFont::Normal, true),
                                        roleOf(ColorRole::tertiary));
      preview->setObjectName(toQString("trace-preview-" + step.id));
      preview->setMaximumHeight(preview->fontMetrics().lineSpacing() * 2 + 2);
      item->addWidget(indented(preview));
    }
    if (step.detail) {
      QWidget* detail = indented(stepDetail(*step.detail));
      detail->setObjectName(toQString("trace-detail-" + step.id));
      item->addWidget(detail);
    }
    steps->addLayout(item);
  }
  layout_->addWidget(column);
}

}  // namespace hx
