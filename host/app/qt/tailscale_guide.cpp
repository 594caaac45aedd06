#include "host/app/qt/tailscale_guide.h"

#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "host/app/qt/tailscale_status_row.h"
#include "host/app/tailscale_actions.h"

namespace hx {
namespace {

QString guideText(const std::string& text) { return QString::fromStdString(text); }

QWidget* stepRow(const TailscaleGuideModel::Step& step, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 2, 0, 2);
  line->setSpacing(10);
  auto* number = new QLabel(guideText(step.number), row);
  number->setFixedSize(22, 22);
  number->setAlignment(Qt::AlignCenter);
  // White on an accent-coloured circle.
  number->setStyleSheet("QLabel { background: palette(highlight); color: white; border-radius: 11px; "
                        "font-weight: bold; }");
  line->addWidget(number, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* title = new QLabel(guideText(step.title), row);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  texts->addWidget(title);
  auto* detail = new QLabel(guideText(step.detail), row);
  QPalette secondary = detail->palette();
  secondary.setColor(QPalette::WindowText, tailscaleColor(TailscaleColor::secondary, secondary));
  detail->setPalette(secondary);
  texts->addWidget(detail);
  line->addLayout(texts, 1);
  return row;
}

}  // namespace

TailscaleGuide::TailscaleGuide(std::function<void()> refresh, QWidget* parent)
    : QDialog(parent), refresh_(std::move(refresh)) {
  setWindowTitle("Tailscale");
  setFixedSize(TailscaleGuideModel::width, TailscaleGuideModel::height);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* form = new QWidget(scroll);
  auto* sections = new QVBoxLayout(form);

  auto* statusBox = new QGroupBox("Status", form);
  status_ = new QFormLayout(statusBox);
  // The state's symbol, then its text.
  auto* stateLine = new QWidget(statusBox);
  auto* line = new QHBoxLayout(stateLine);
  line->setContentsMargins(0, 0, 0, 0);
  stateSymbol_ = new QLabel(stateLine);
  state_ = new QLabel(stateLine);
  line->addWidget(stateSymbol_);
  line->addWidget(state_);
  line->addStretch();
  status_->addRow("Tailscale", stateLine);
  sections->addWidget(statusBox);

  auto* setupBox = new QGroupBox("Setup", form);
  auto* steps = new QVBoxLayout(setupBox);
  for (const auto& step : TailscaleGuideModel::steps()) steps->addWidget(stepRow(step, setupBox));
  sections->addWidget(setupBox);

  auto* actionsBox = new QGroupBox(form);
  auto* actions = new QVBoxLayout(actionsBox);
  auto* get = new QPushButton("Get Tailscale", actionsBox);
  connect(get, &QPushButton::clicked, this, [] { TailscaleActions::openTailscale(); });
  auto* download = new QPushButton("Download", actionsBox);
  connect(download, &QPushButton::clicked, this, [] { TailscaleActions::openDownloadPage(); });
  auto* checkInForm = new QPushButton("Check again", actionsBox);
  connect(checkInForm, &QPushButton::clicked, this, [this] {
    if (refresh_) refresh_();
  });
  for (auto* button : {get, download, checkInForm}) {
    button->setAutoDefault(false);
    actions->addWidget(button);
  }
  sections->addWidget(actionsBox);
  sections->addStretch();
  scroll->setWidget(form);
  column->addWidget(scroll, 1);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(14, 14, 14, 14);
  auto* check = new QPushButton("Check again", this);
  check->setAutoDefault(false);
  connect(check, &QPushButton::clicked, this, [this] {
    if (refresh_) refresh_();
  });
  bottom->addWidget(check);
  bottom->addStretch();
  done_ = new QPushButton("Done", this);
  done_->setDefault(true);
  connect(done_, &QPushButton::clicked, this, &QDialog::accept);
  bottom->addWidget(done_);
  column->addLayout(bottom);
  setStatus({});
}

void TailscaleGuide::setStatus(const TailscaleStatus& status) {
  const auto guide = TailscaleGuideModel::of(status);
  if (shown_ == guide) return;
  shown_ = guide;
  while (status_->rowCount() > 1) status_->removeRow(1);
  QPalette palette = state_->palette();
  palette.setColor(QPalette::WindowText, tailscaleColor(guide.stateColor, palette));
  state_->setPalette(palette);
  state_->setText(guideText(guide.stateText));
  state_->setAccessibleName(guideText(guide.stateSymbol));
  stateSymbol_->setPixmap(tailscaleSymbol(guide.stateSymbol, guide.stateColor, 16, this->palette()));
  for (const auto& field : guide.fields) {
    auto* value = new QLabel(guideText(field.value), this);
    if (field.label != "Interface") {
      QFont mono = value->font();
      mono.setFamily("monospace");
      if (field.label == "IPv6") mono.setPointSizeF(mono.pointSizeF() * 0.85);
      value->setFont(mono);
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    status_->addRow(guideText(field.label), value);
  }
}

void TailscaleGuide::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (refresh_) refresh_();
}

}  // namespace hx
