#include "host/app/qt/remote_unlock_section.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "host/app/qt/qt_text.h"

namespace hx {

namespace {

QLabel* wrapped(const char* name, QPalette::ColorRole role = QPalette::WindowText) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setForegroundRole(role);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

RemoteUnlockSectionWidget::RemoteUnlockSectionWidget(Actions actions)
    : actions_(std::move(actions)) {
  setObjectName("remote-unlock");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  auto* box = new QGroupBox(RemoteUnlockSection::kTitle);
  auto* boxColumn = new QVBoxLayout(box);
  switch_ = new QCheckBox(RemoteUnlockSection::kSwitch);
  switch_->setObjectName("remote-unlock-switch");
  boxColumn->addWidget(switch_);
  busy_ = wrapped("remote-unlock-busy", QPalette::PlaceholderText);
  busy_->setText(RemoteUnlockSection::kBusy);
  boxColumn->addWidget(busy_);
  reason_ = wrapped("remote-unlock-reason");
  boxColumn->addWidget(reason_);
  missing_ = wrapped("remote-unlock-missing", QPalette::PlaceholderText);
  boxColumn->addWidget(missing_);
  auto* steps = new QPushButton(RemoteUnlockSection::kSteps);
  steps->setObjectName("remote-unlock-steps");
  auto* stepsRow = new QHBoxLayout;
  stepsRow->addWidget(steps);
  stepsRow->addStretch(1);
  boxColumn->addLayout(stepsRow);
  column->addWidget(box);

  restoreBox_ = new QWidget;
  auto* restoreColumn = new QVBoxLayout(restoreBox_);
  restoreColumn->setContentsMargins(0, 0, 0, 0);
  auto* restoreNote = wrapped("remote-unlock-restore-note");
  restoreNote->setText(RemoteUnlockSection::kRestoreNote);
  restoreColumn->addWidget(restoreNote);
  restore_ = new QPushButton(RemoteUnlockSection::kRestore);
  restore_->setObjectName("remote-unlock-restore");
  auto* restoreRow = new QHBoxLayout;
  restoreRow->addWidget(restore_);
  restoreRow->addStretch(1);
  restoreColumn->addLayout(restoreRow);
  column->addWidget(restoreBox_);

  auto* devicesBox = new QGroupBox("Devices");
  auto* devicesColumn = new QVBoxLayout(devicesBox);
  noDevices_ = wrapped("remote-unlock-no-devices", QPalette::PlaceholderText);
  noDevices_->setText(RemoteUnlockSection::kNoDevices);
  devicesColumn->addWidget(noDevices_);
  devices_ = new QVBoxLayout;
  devicesColumn->addLayout(devices_);
  auto* approveNote = wrapped("remote-unlock-approve-note", QPalette::PlaceholderText);
  approveNote->setText(RemoteUnlockSection::kApproveNote);
  devicesColumn->addWidget(approveNote);
  column->addWidget(devicesBox);
  column->addStretch(1);

  connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
    if (updating_) return;
    // The switch shows the service's state: it moves once the controller
    // says so, and meanwhile the busy line shows.
    updating_ = true;
    switch_->setChecked(shown_.enabled);
    updating_ = false;
    if (actions_.setEnabled) actions_.setEnabled(on);
  });
  connect(restore_, &QPushButton::clicked, this, [this] {
    if (actions_.restore) actions_.restore();
  });
  connect(steps, &QPushButton::clicked, this, [this] {
    if (actions_.showSteps) actions_.showSteps();
  });
  draw({});
}

void RemoteUnlockSectionWidget::draw(const RemoteUnlockShown& shown) {
  if (drawn_ && shown == shown_) return;
  const bool devicesChanged = !drawn_ || shown.devices != shown_.devices ||
                              shown.enabled != shown_.enabled || shown.busy != shown_.busy;
  drawn_ = true;
  shown_ = shown;
  updating_ = true;
  switch_->setChecked(shown.enabled);
  switch_->setEnabled(RemoteUnlockSection::switchEnabled(shown));
  updating_ = false;
  busy_->setVisible(shown.busy);
  reason_->setText(
      toQString(shown.present ? shown.reason : std::string("This host offers no remote unlock.")));
  const auto missing = RemoteUnlockSection::missingLine(shown);
  missing_->setText(missing ? toQString(*missing) : QString());
  missing_->setVisible(missing.has_value());
  restoreBox_->setVisible(shown.localUnlockRequired);
  restore_->setEnabled(!shown.busy);
  if (devicesChanged) drawDevices(shown);
}

void RemoteUnlockSectionWidget::drawDevices(const RemoteUnlockShown& shown) {
  while (QLayoutItem* item = devices_->takeAt(0)) {
    if (QWidget* row = item->widget()) row->deleteLater();
    delete item;
  }
  noDevices_->setVisible(shown.devices.empty());
  for (const auto& device : shown.devices) {
    auto* row = new QWidget;
    row->setObjectName(toQString("remote-unlock-device-" + device.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(toQString(device.name));
    name->setObjectName("device-name");
    line->addWidget(name, 1);
    auto* status = new QLabel(toQString(RemoteUnlockSection::deviceStatus(device)));
    status->setObjectName("device-status");
    status->setForegroundRole(QPalette::PlaceholderText);
    line->addWidget(status);
    if (RemoteUnlockSection::approveShown(device)) {
      auto* approve = new QPushButton(RemoteUnlockSection::kApprove);
      approve->setObjectName("device-approve");
      approve->setEnabled(RemoteUnlockSection::approveEnabled(shown));
      if (!approve->isEnabled()) approve->setToolTip("Switch remote unlock on first.");
      connect(approve, &QPushButton::clicked, this, [this, id = device.id] {
        if (actions_.approve) actions_.approve(id, true);
      });
      line->addWidget(approve);
    }
    auto* remove = new QPushButton(RemoteUnlockSection::kRemove);
    remove->setObjectName("device-remove");
    remove->setEnabled(!shown.busy);
    connect(remove, &QPushButton::clicked, this, [this, id = device.id] {
      if (actions_.approve) actions_.approve(id, false);
    });
    line->addWidget(remove);
    devices_->addWidget(row);
  }
}

}  // namespace hx
