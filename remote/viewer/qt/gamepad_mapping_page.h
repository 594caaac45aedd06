#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "remote/viewer/gamepad_mapping_page_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;

namespace hx {

// The controller settings: controller input on or off, the controller, the
// dead zone and pointer speed, and the target of each control. It shows the
// state it is given and reports each change the person makes as the whole
// new profile (or the new choice); it changes nothing itself.
class GamepadMappingPage : public QWidget {
 public:
  explicit GamepadMappingPage(QWidget* parent = nullptr);

  void showState(const GamepadPageState& state);

  std::function<void(const GamepadProfile&)> onProfile;
  std::function<void(const std::string& identifier)> onSelect;

 private:
  void changeProfile(const std::function<GamepadProfile(GamepadProfile)>& change);

  GamepadPageState state_;
  QCheckBox* enabled_;
  QComboBox* controller_;
  QLabel* connectHint_;
  QSlider* deadZone_;
  QLabel* deadZoneText_;
  QSlider* speed_;
  QLabel* speedText_;
  std::vector<QComboBox*> bindings_;
};

}  // namespace hx
