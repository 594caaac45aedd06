#include "remote/chatviews/qt/chat_composer_controls_view.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <cmath>
#include <utility>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

constexpr double chipInsetX = 9;
constexpr double chipInsetY = 5;
constexpr double chipSpacing = 4;
constexpr double symbolPoints = 10.5;
constexpr double chevronPoints = 8.5;

// A capsule chip: symbol, title and, for a menu, a chevron.
class ComposerChip : public QToolButton {
 public:
  explicit ComposerChip(const ChatComposerChip& chip) : chip_(chip), title_(toQString(chip.title)) {
    setText(literalText(chip.title));
    setAccessibleName(toQString(chip.title));
    setEnabled(chip.enabled);
    setCursor(Qt::PointingHandCursor);
    font_ = ViewStyle::font(11.5, QFont::Medium);
  }
  QSize sizeHint() const override {
    double width = 2 * chipInsetX + symbolPoints + chipSpacing +
                   QFontMetricsF(font_).horizontalAdvance(title_);
    if (chip_.hasMenu) width += chipSpacing + chevronPoints;
    const double height = std::max(QFontMetricsF(font_).height(), symbolPoints) + 2 * chipInsetY;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.5);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, ViewStyle::color(chip_.fill));
    if (chip_.border) {
      painter.setPen(QPen(ViewStyle::color(*chip_.border), 1));
      painter.drawPath(capsule);
    }
    const QColor foreground = ViewStyle::color(chip_.foreground);
    double x = chipInsetX;
    const double mid = height() / 2.0;
    painter.drawPixmap(QPointF(x, mid - symbolPoints / 2),
                       SymbolIcon::pixmap(chip_.symbol, int(std::lround(symbolPoints)), foreground,
                                          devicePixelRatioF()));
    x += symbolPoints + chipSpacing;
    const double titleWidth = QFontMetricsF(font_).horizontalAdvance(title_);
    painter.setFont(font_);
    painter.setPen(foreground);
    painter.drawText(QRectF(x, 0, titleWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     title_);
    if (chip_.hasMenu) {
      x += titleWidth + chipSpacing;
      painter.drawPixmap(QPointF(x, mid - chevronPoints / 2),
                         SymbolIcon::pixmap("chevron.down", int(std::lround(chevronPoints)),
                                            foreground, devicePixelRatioF()));
    }
  }

 private:
  ChatComposerChip chip_;
  // What is drawn: text() holds it with each "&" doubled.
  QString title_;
  QFont font_;
};

}  // namespace

ChatComposerControlsView::ChatComposerControlsView(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName("composerControls");
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(
      "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* strip = new QWidget;
  row_ = new QHBoxLayout(strip);
  row_->setContentsMargins(10, 0, 10, 0);
  row_->setSpacing(6);
  scroll->setWidget(strip);
  outer->addWidget(scroll);
}

void ChatComposerControlsView::setState(const ChatComposerControlsState& state) {
  const bool chipsChanged = !built_ || state.model != state_.model ||
                            state.effort != state_.effort || state.access != state_.access ||
                            state.plan != state_.plan || state.gauge != state_.gauge;
  state_ = state;
  built_ = true;
  if (chipsChanged) {
    while (QLayoutItem* item = row_->takeAt(0)) {
      if (QWidget* widget = item->widget()) {
        widget->hide();
        widget->setParent(nullptr);
        widget->deleteLater();
      }
      delete item;
    }
    const auto menuChip = [&](const ChatComposerChip& chip, const char* name) {
      auto* button = new ComposerChip(chip);
      button->setObjectName(name);
      auto* menu = new QMenu(button);
      for (const ChatComposerMenuItem& item : chip.menu) {
        if (item.kind == ChatComposerMenuItem::Kind::divider) {
          menu->addSeparator();
          continue;
        }
        QAction* action = menu->addAction(literalText(item.text));
        if (item.symbol) action->setIcon(SymbolIcon::icon(*item.symbol));
        action->setCheckable(item.checked);
        action->setChecked(item.checked);
        action->setEnabled(item.enabled);
        if (item.kind == ChatComposerMenuItem::Kind::row) {
          connect(action, &QAction::triggered, this, [this, item] { actions_.choose(item); });
        }
      }
      button->setMenu(menu);
      button->setPopupMode(QToolButton::InstantPopup);
      row_->addWidget(button);
    };
    menuChip(state.model, "modelChip");
    menuChip(state.effort, "effortChip");
    menuChip(state.access, "accessChip");
    auto* plan = new ComposerChip(state.plan);
    plan->setObjectName("planChip");
    connect(plan, &QToolButton::clicked, this, [this] { actions_.pressPlan(); });
    row_->addWidget(plan);
    if (state.gauge) menuChip(*state.gauge, "gaugeChip");
    row_->addStretch(1);
  }

  if (state.confirmingFullAccess && !confirmation_) {
    confirmation_ = new QMessageBox(QMessageBox::Warning,
                                    toQString(std::string(ChatComposerControlsBar::confirmTitle)),
                                    toQString(std::string(ChatComposerControlsBar::confirmMessage)),
                                    QMessageBox::NoButton, this);
    confirmation_->setText(toQString(std::string(ChatComposerControlsBar::confirmTitle)));
    confirmation_->setInformativeText(
        toQString(std::string(ChatComposerControlsBar::confirmMessage)));
    confirmation_->addButton(QMessageBox::Cancel);
    QPushButton* allow = confirmation_->addButton("Allow", QMessageBox::DestructiveRole);
    connect(
        confirmation_, &QMessageBox::buttonClicked, this,
        [this, allow](QAbstractButton* pressed) { actions_.answerFullAccess(pressed == allow); });
    // Escape and the window's close answer as "Cancel".
    connect(confirmation_, &QMessageBox::rejected, this,
            [this] { actions_.answerFullAccess(false); });
    confirmation_->open();
  } else if (!state.confirmingFullAccess && confirmation_) {
    QMessageBox* closing = std::exchange(confirmation_, nullptr);
    closing->disconnect(this);
    closing->hide();
    closing->deleteLater();
  }
}

}  // namespace hx
