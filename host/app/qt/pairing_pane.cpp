#include "host/app/qt/pairing_pane.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "host/app/qt/qr_image.h"
#include "host/app/qt/qt_text.h"

namespace hx {

namespace {

enum Face { unavailableFace, cardFace, generatingFace };

QLabel* centredLabel(const QString& value) {
  auto* label = new QLabel(value);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

}  // namespace

void copyToClipboard(const std::string& value, bool secret) {
  auto* data = new QMimeData;
  data->setText(toQString(value));
  if (secret) data->setData("x-kde-passwordManagerHint", "secret");
  QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

PairingPane::PairingPane(std::function<void()> requestCode, std::function<void()> turnOn)
    : requestCode_(std::move(requestCode)), turnOn_(std::move(turnOn)) {
  setObjectName("pairing-pane");
  auto* column = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* title = new QLabel(PairingPaneModel::kTitle);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  title->setFont(titleFont);
  top->addWidget(title);
  top->addStretch(1);
  newCode_ = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), "New code");
  newCode_->setToolTip("Create a new code");
  newCode_->setEnabled(false);
  top->addWidget(newCode_);
  column->addLayout(top);

  faces_ = new QStackedWidget;
  column->addWidget(faces_, 1);

  auto* unavailable = new QWidget;
  auto* unavailableColumn = new QVBoxLayout(unavailable);
  unavailableColumn->addStretch(1);
  auto* icon = new QLabel;
  icon->setPixmap(QIcon(":/icons/desktopcomputer.trianglebadge.exclamationmark.xpm").pixmap(48, 48));
  icon->setAlignment(Qt::AlignCenter);
  unavailableColumn->addWidget(icon);
  unavailableTitle_ = centredLabel({});
  QFont big = unavailableTitle_->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  unavailableTitle_->setFont(big);
  unavailableColumn->addWidget(unavailableTitle_);
  unavailableText_ = centredLabel({});
  unavailableColumn->addWidget(unavailableText_);
  turnOnButton_ = new QPushButton("Turn on");
  turnOnButton_->setDefault(true);
  unavailableColumn->addWidget(turnOnButton_, 0, Qt::AlignCenter);
  unavailableColumn->addStretch(1);
  faces_->addWidget(unavailable);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* card = new QWidget;
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(32, 32, 32, 32);
  cardColumn->setSpacing(22);
  auto* heading = centredLabel(PairingPaneModel::kHeading);
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.5);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  auto* subheading = centredLabel(PairingPaneModel::kSubheading);
  subheading->setForegroundRole(QPalette::PlaceholderText);
  auto* headings = new QVBoxLayout;
  headings->setSpacing(6);
  headings->addWidget(heading);
  headings->addWidget(subheading);
  cardColumn->addLayout(headings);
  qr_ = new QLabel;
  qr_->setObjectName("pairing-qr");
  qr_->setAccessibleName("Pairing code");
  qr_->setStyleSheet("background: white; border-radius: 16px;");
  cardColumn->addWidget(qr_, 0, Qt::AlignHCenter);
  digits_ = centredLabel({});
  digits_->setObjectName("pairing-digits");
  digits_->setAccessibleName("Pairing code");
  digits_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont digitsFont("monospace");
  digitsFont.setStyleHint(QFont::Monospace);
  digitsFont.setPixelSize(36);
  digitsFont.setWeight(QFont::DemiBold);
  digitsFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  digits_->setFont(digitsFont);
  cardColumn->addWidget(digits_);
  copy_ = new QPushButton;
  copy_->setObjectName("pairing-copy");
  copy_->setMinimumWidth(120);
  cardColumn->addWidget(copy_, 0, Qt::AlignHCenter);
  auto* expiry = centredLabel(PairingPaneModel::kExpiry);
  expiry->setForegroundRole(QPalette::PlaceholderText);
  cardColumn->addWidget(expiry);
  error_ = centredLabel({});
  error_->setStyleSheet("color: #E65100");
  cardColumn->addWidget(error_);
  cardColumn->addStretch(1);
  scroll->setWidget(card);
  faces_->addWidget(scroll);

  auto* generating = new QWidget;
  auto* generatingColumn = new QVBoxLayout(generating);
  generatingColumn->addStretch(1);
  auto* busy = new QProgressBar;
  busy->setRange(0, 0);
  busy->setMaximumWidth(200);
  generatingColumn->addWidget(busy, 0, Qt::AlignHCenter);
  generatingColumn->addWidget(centredLabel("Generating…"));
  generatingColumn->addStretch(1);
  faces_->addWidget(generating);

  connect(newCode_, &QPushButton::clicked, this, [this] { requestCode_(); });
  connect(turnOnButton_, &QPushButton::clicked, this, [this] { turnOn_(); });
  connect(copy_, &QPushButton::clicked, this, [this] {
    copyToClipboard(shown_.copyText, shown_.copyIsSecret);
    model_.markCopied();
    copy_->setText(model_.copyLabel());
  });
}

void PairingPane::appeared(const HostSnapshot& host) {
  if (model_.appeared(host)) requestCode_();
  draw(host);
}

void PairingPane::changed(const HostSnapshot& host) {
  if (model_.changed(host)) requestCode_();
  draw(host);
}

void PairingPane::draw(const HostSnapshot& host) {
  newCode_->setEnabled(PairingPaneModel::newCodeEnabled(host));
  auto presentation = PairingPaneModel::present(host);
  copy_->setText(model_.copyLabel());
  copy_->setIcon(style()->standardIcon(model_.copied() ? QStyle::SP_DialogApplyButton : QStyle::SP_FileIcon));
  error_->setText(host.error ? toQString(*host.error) : QString());
  error_->setVisible(host.error.has_value());
  if (presentation == shown_) return;
  shown_ = std::move(presentation);
  switch (shown_.kind) {
    case PairingPresentation::Kind::unavailable:
      unavailableTitle_->setText(toQString(shown_.title));
      unavailableText_->setText(toQString(shown_.description));
      turnOnButton_->setVisible(shown_.offersTurnOn);
      faces_->setCurrentIndex(unavailableFace);
      return;
    case PairingPresentation::Kind::shortCode:
    case PairingPresentation::Kind::link:
      qr_->setPixmap(QPixmap::fromImage(
          qrCardImage(*shown_.qr, shown_.qrScale, shown_.qrSide, PairingPaneModel::kPadding)));
      digits_->setText(toQString(shown_.digits));
      digits_->setVisible(!shown_.digits.empty());
      faces_->setCurrentIndex(cardFace);
      return;
    case PairingPresentation::Kind::generating: faces_->setCurrentIndex(generatingFace); return;
  }
}

}  // namespace hx
