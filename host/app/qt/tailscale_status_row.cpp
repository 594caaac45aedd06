#include "host/app/qt/tailscale_status_row.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "host/app/tailscale_actions.h"

namespace hx {
namespace {

QString rowText(const std::string& text) { return QString::fromStdString(text); }

// The symbols' stand-ins among the style's own icons.
QStyle::StandardPixmap standardFor(const std::string& symbol) {
  if (symbol == "checkmark.shield.fill" || symbol == "checkmark.circle.fill") return QStyle::SP_DialogApplyButton;
  if (symbol == "network.badge.shield.half.filled") return QStyle::SP_DriveNetIcon;
  if (symbol == "circle.dashed") return QStyle::SP_DialogCancelButton;
  if (symbol == "arrow.clockwise") return QStyle::SP_BrowserReload;
  return QStyle::SP_MessageBoxQuestion;
}

QFont scaled(QFont font, double factor, bool bold = false, bool mono = false) {
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setBold(bold);
  if (mono) font.setFamily("monospace");
  return font;
}

}  // namespace

QColor tailscaleColor(TailscaleColor color, const QPalette& palette) {
  switch (color) {
    case TailscaleColor::green:
      return QColor(52, 168, 83);
    case TailscaleColor::tertiary: {
      QColor c = palette.color(QPalette::WindowText);
      c.setAlphaF(0.4);
      return c;
    }
    case TailscaleColor::secondary:
      break;
  }
  return palette.color(QPalette::PlaceholderText);
}

QPixmap tailscaleSymbol(const std::string& symbol, TailscaleColor color, int size, const QPalette& palette) {
  const QIcon icon = QApplication::style()->standardIcon(standardFor(symbol));
  QPixmap pixmap = icon.pixmap(size, size);
  // The symbol takes the colour of its role, as a template image would.
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), tailscaleColor(color, palette));
  return pixmap;
}

TailscaleStatusRow::TailscaleStatusRow(std::function<void()> refresh, std::function<void()> showGuide,
                                       QWidget* parent)
    : QWidget(parent), refresh_(std::move(refresh)), showGuide_(std::move(showGuide)) {
  auto* column = new QVBoxLayout(this);
  column->setSpacing(8);
  column->setContentsMargins(0, 2, 0, 2);

  auto* line = new QHBoxLayout;
  line->setSpacing(10);
  icon_ = new QLabel(this);
  line->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(this);
  title_->setFont(scaled(font(), 1.0, true));
  texts->addWidget(title_);
  auto* addressLine = new QHBoxLayout;
  addressLine->setSpacing(6);
  address_ = new QLabel(this);
  address_->setFont(scaled(font(), 0.85, false, true));
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  interface_ = new QLabel(this);
  interface_->setFont(scaled(font(), 0.75, false, true));
  addressLine->addWidget(address_);
  addressLine->addWidget(interface_);
  addressLine->addStretch();
  texts->addLayout(addressLine);
  hint_ = new QLabel("Sign in on both devices.", this);
  hint_->setFont(scaled(font(), 0.85));
  texts->addWidget(hint_);
  line->addLayout(texts, 1);
  line->addSpacing(8);
  refreshButton_ = new QToolButton(this);
  refreshButton_->setAutoRaise(true);
  refreshButton_->setIcon(QApplication::style()->standardIcon(standardFor("arrow.clockwise")));
  refreshButton_->setToolTip("Refresh");
  refreshButton_->setAccessibleName("Refresh");
  connect(refreshButton_, &QToolButton::clicked, this, [this] {
    if (refresh_) refresh_();
  });
  line->addWidget(refreshButton_, 0, Qt::AlignVCenter);
  column->addLayout(line);

  ready_ = new QLabel("Direct connection is ready.", this);
  ready_->setFont(scaled(font(), 0.85));
  column->addWidget(ready_);
  buttons_ = new QWidget(this);
  auto* buttonLine = new QHBoxLayout(buttons_);
  buttonLine->setContentsMargins(0, 0, 0, 0);
  buttonLine->setSpacing(10);
  getTailscale_ = new QPushButton("Get Tailscale", buttons_);
  connect(getTailscale_, &QPushButton::clicked, this, [] { TailscaleActions::openTailscale(); });
  buttonLine->addWidget(getTailscale_);
  setup_ = new QPushButton("Setup", buttons_);
  setup_->setFlat(true);
  connect(setup_, &QPushButton::clicked, this, [this] {
    if (showGuide_) showGuide_();
  });
  buttonLine->addWidget(setup_);
  buttonLine->addStretch();
  column->addWidget(buttons_);
  setStatus({});
}

void TailscaleStatusRow::setStatus(const TailscaleStatus& status) {
  const auto row = TailscaleStatusRowModel::of(status, static_cast<bool>(showGuide_));
  if (shown_ == row) return;
  shown_ = row;
  QPalette secondary = palette();
  secondary.setColor(QPalette::WindowText, tailscaleColor(TailscaleColor::secondary, palette()));
  QPalette tertiary = palette();
  tertiary.setColor(QPalette::WindowText, tailscaleColor(TailscaleColor::tertiary, palette()));

  icon_->setPixmap(tailscaleSymbol(row.symbol, row.symbolColor, 20, palette()));
  icon_->setAccessibleName(rowText(row.symbol));
  title_->setText(rowText(row.title));
  address_->setVisible(row.address.has_value());
  address_->setText(rowText(row.address.value_or("")));
  address_->setPalette(secondary);
  interface_->setVisible(row.address && row.interfaceName);
  interface_->setText(row.interfaceName ? "(" + rowText(*row.interfaceName) + ")" : QString());
  interface_->setPalette(tertiary);
  hint_->setVisible(row.hint.has_value());
  hint_->setPalette(secondary);
  ready_->setVisible(row.readyText.has_value());
  ready_->setPalette(secondary);
  buttons_->setVisible(row.showsGetTailscale);
  setup_->setVisible(row.showsSetup);
}

}  // namespace hx
