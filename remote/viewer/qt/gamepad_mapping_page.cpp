#include "remote/viewer/qt/gamepad_mapping_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

namespace hx {
namespace {

namespace Page = GamepadMappingPageModel;

QString text(const std::string& s) { return QString::fromStdString(s); }

QSlider* slider(const int (&range)[2], const char* name, QWidget* parent) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setRange(range[0], range[1]);
  s->setObjectName(name);
  s->setAccessibleName(name);
  return s;
}

}  // namespace

GamepadMappingPage::GamepadMappingPage(QWidget* parent) : QWidget(parent) {
  setObjectName("gamepadMappingPage");
  setWindowTitle(Page::kTitle);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);
  auto* form = new QWidget(scroll);
  scroll->setWidget(form);
  auto* sections = new QVBoxLayout(form);

  auto* controllerBox = new QGroupBox(Page::kTitle, form);
  auto* controllerLayout = new QVBoxLayout(controllerBox);
  enabled_ = new QCheckBox(Page::kEnable, controllerBox);
  enabled_->setObjectName("enableController");
  controllerLayout->addWidget(enabled_);
  auto* pickerRow = new QFormLayout;
  controller_ = new QComboBox(controllerBox);
  controller_->setObjectName("controllerPicker");
  controller_->setAccessibleName(Page::kTitle);
  pickerRow->addRow(Page::kTitle, controller_);
  controllerLayout->addLayout(pickerRow);
  connectHint_ = new QLabel(Page::kConnectHint, controllerBox);
  connectHint_->setObjectName("connectHint");
  connectHint_->setForegroundRole(QPalette::PlaceholderText);
  controllerLayout->addWidget(connectHint_);
  auto* saved = new QLabel(Page::kSavedHint, controllerBox);
  QFont caption = saved->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  saved->setFont(caption);
  controllerLayout->addWidget(saved);
  sections->addWidget(controllerBox);

  auto* sticks = new QGroupBox(Page::kSticks, form);
  auto* sticksLayout = new QFormLayout(sticks);
  deadZone_ = slider(Page::kDeadZoneSteps, Page::kDeadZone, sticks);
  sticksLayout->addRow(Page::kDeadZone, deadZone_);
  deadZoneText_ = new QLabel(sticks);
  deadZoneText_->setObjectName("deadZoneText");
  sticksLayout->addRow(deadZoneText_);
  speed_ = slider(Page::kSpeedSteps, Page::kPointerSpeed, sticks);
  sticksLayout->addRow(Page::kPointerSpeed, speed_);
  speedText_ = new QLabel(sticks);
  speedText_->setObjectName("pointerSpeedText");
  sticksLayout->addRow(speedText_);
  sections->addWidget(sticks);

  auto* bindingsBox = new QGroupBox(Page::kBindings, form);
  auto* bindingsLayout = new QFormLayout(bindingsBox);
  for (const auto& control : GamepadProfile::controls()) {
    auto* picker = new QComboBox(bindingsBox);
    picker->setObjectName(text("binding " + control));
    picker->setAccessibleName(text(control));
    for (const auto& entry : GamepadProfile::catalog()) picker->addItem(text(entry.label), text(entry.identifier));
    bindingsLayout->addRow(text(control), picker);
    connect(picker, qOverload<int>(&QComboBox::activated), this, [this, control](int index) {
      if (index >= 0) changeProfile([&](GamepadProfile p) { return Page::withBinding(std::move(p), control, index); });
    });
    bindings_.push_back(picker);
  }
  auto* reset = new QPushButton(Page::kResetDefaults, bindingsBox);
  reset->setObjectName("resetDefaults");
  bindingsLayout->addRow(reset);
  sections->addWidget(bindingsBox);

  auto* last = new QGroupBox(form);
  auto* lastLayout = new QVBoxLayout(last);
  lastLayout->addWidget(new QLabel(Page::kStickHint, last));
  sections->addWidget(last);

  connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
    changeProfile([on](GamepadProfile p) {
      p.enabled = on;
      return p;
    });
  });
  connect(controller_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    if (index >= 0 && onSelect) onSelect(controller_->itemData(index).toString().toStdString());
  });
  // Every value a slider passes is a change of its own.
  connect(deadZone_, &QSlider::valueChanged, this, [this](int step) {
    changeProfile([step](GamepadProfile p) {
      p.deadzone = Page::deadZoneOfStep(step);
      return p;
    });
  });
  connect(speed_, &QSlider::valueChanged, this, [this](int step) {
    changeProfile([step](GamepadProfile p) {
      p.sensitivity = Page::speedOfStep(step);
      return p;
    });
  });
  connect(reset, &QPushButton::clicked, this,
          [this] { changeProfile([](GamepadProfile p) { return Page::withDefaultBindings(std::move(p)); }); });
  showState(state_);
}

void GamepadMappingPage::changeProfile(const std::function<GamepadProfile(GamepadProfile)>& change) {
  GamepadPageState next = state_;
  next.profile = change(state_.profile);
  // Shown at once; the mapper's own state follows.
  showState(next);
  if (onProfile) onProfile(next.profile);
}

void GamepadMappingPage::showState(const GamepadPageState& state) {
  state_ = state;
  const QSignalBlocker blockEnabled(enabled_);
  enabled_->setChecked(state.profile.enabled);

  const QSignalBlocker blockController(controller_);
  controller_->clear();
  for (const auto& item : Page::controllerItems(state)) controller_->addItem(text(item.label), text(item.tag));
  const auto chosen = Page::controllerIndex(state);
  controller_->setCurrentIndex(chosen ? static_cast<int>(*chosen) : -1);
  connectHint_->setVisible(state.controllers.empty());

  // A slider the person holds keeps its place.
  if (!deadZone_->isSliderDown()) {
    const QSignalBlocker block(deadZone_);
    deadZone_->setValue(Page::deadZoneStep(state.profile.deadzone));
  }
  deadZoneText_->setText(text(Page::deadZoneText(state.profile.deadzone)));
  if (!speed_->isSliderDown()) {
    const QSignalBlocker block(speed_);
    speed_->setValue(Page::speedStep(state.profile.sensitivity));
  }
  speedText_->setText(text(Page::pointerSpeedText(state.profile.sensitivity)));

  const auto& controls = GamepadProfile::controls();
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const QSignalBlocker block(bindings_[i]);
    const auto index = Page::bindingIndex(state.profile, controls[i]);
    bindings_[i]->setCurrentIndex(index ? static_cast<int>(*index) : -1);
  }
}

}  // namespace hx
