#include "remote/chatviews/qt/chat_thread_goal_banner_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <utility>

#include "remote/chatviews/qt/chat_bar_background.h"
#include "remote/chatviews/qt/elided_label.h"
#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

QString bannerText(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString bannerColorName(const QColor& color) { return color.name(QColor::HexArgb); }

}  // namespace

// "Plan mode" with its symbol in an indigo capsule.
class ChatThreadGoalBannerWidget::PlanBadge : public QWidget {
 public:
  explicit PlanBadge(QWidget* banner) {
    setObjectName("planModeBadge");
    setAccessibleName(bannerText(ChatThreadGoalBanner::planModeTitle));
    setFont(ViewStyle::font(11.5, QFont::DemiBold, false, banner));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics = fontMetrics();
    return {8 + metrics.height() + 4 +
                metrics.horizontalAdvance(bannerText(ChatThreadGoalBanner::planModeTitle)) + 8,
            3 + metrics.height() + 3};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor indigo = ViewStyle::color(ColorRole::indigo, ViewStyle::current());
    QColor wash = indigo;
    wash.setAlphaF(0.14f);
    const qreal radius = height() / 2.0;
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(capsule, wash);
    const int symbol = fontMetrics().height();
    painter.drawPixmap(QRect(8, 3, symbol, symbol),
                       SymbolIcon::pixmap("map.fill", symbol, indigo, devicePixelRatioF()));
    painter.setPen(indigo);
    painter.drawText(rect().adjusted(8 + symbol + 4, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     bannerText(ChatThreadGoalBanner::planModeTitle));
  }
};

ChatThreadGoalBannerWidget::ChatThreadGoalBannerWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("goalBanner");
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  const ColorScheme scheme = ViewStyle::current();
  const QColor secondary = ViewStyle::color(ColorRole::secondary, scheme);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 6, 12, 6);
  layout->setSpacing(8);

  badge_ = new PlanBadge(this);

  exitPlan_ = new QToolButton;
  exitPlan_->setAutoRaise(true);
  exitPlan_->setText(bannerText(ChatThreadGoalBanner::exitPlanTitle));
  exitPlan_->setFont(ViewStyle::font(11, QFont::Normal, false, this));
  exitPlan_->setStyleSheet(QString("color: %1;").arg(bannerColorName(secondary)));
  connect(exitPlan_, &QToolButton::clicked, this, [this] { fields_.exitPlan(); });

  target_ = new QLabel;
  target_->setPixmap(SymbolIcon::pixmap("target", 12, ViewStyle::color(ColorRole::green, scheme),
                                        devicePixelRatioF()));
  goal_ = new ElidedLabel;
  goal_->setFont(ViewStyle::font(12, QFont::Medium, false, this));
  status_ = new QLabel;
  status_->setObjectName("goalStatus");
  status_->setTextFormat(Qt::PlainText);
  status_->setFont(ViewStyle::font(10.5, QFont::DemiBold, true, this));
  status_->setStyleSheet(QString("color: %1;").arg(bannerColorName(secondary)));
  clear_ = new QToolButton;
  clear_->setAutoRaise(true);
  clear_->setIcon(QIcon(SymbolIcon::pixmap("xmark.circle.fill", 13, secondary)));
  clear_->setIconSize(QSize(13, 13));
  clear_->setObjectName("clearGoal");
  connect(clear_, &QToolButton::clicked, this, [this] { fields_.clearGoal(); });

  layout->addWidget(badge_);
  layout->addWidget(exitPlan_);
  layout->addWidget(target_);
  layout->addWidget(goal_, 1);
  layout->addWidget(status_);
  layout->addSpacing(4);
  layout->addWidget(clear_);
  layout->addStretch(0);
  setFields({});
}

void ChatThreadGoalBannerWidget::setFields(ChatThreadGoalBanner fields) {
  fields_ = std::move(fields);
  const ChatThreadGoalBannerState state = fields_.state();
  badge_->setVisible(state.planBadge);
  exitPlan_->setVisible(state.exitPlan);
  target_->setVisible(state.goal.has_value());
  goal_->setVisible(state.goal.has_value());
  status_->setVisible(state.goal && state.goal->status);
  clear_->setVisible(state.goal && state.goal->clears);
  if (state.goal) {
    goal_->setText(toQString(state.goal->text));
    status_->setText(toQString(state.goal->status.value_or("")));
  }
}

void ChatThreadGoalBannerWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintChatBar(painter, rect(), Qt::BottomEdge);
}

}  // namespace hx
