#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/gamecontroller/game_controllers.h"
#include "remote/viewer/gamepad_profile.h"

namespace hx {

// What the mapping page shows: the mapper's profile, controllers and choice.
struct GamepadPageState {
  GamepadProfile profile;
  std::vector<GameController> controllers;
  std::string selected;
  friend bool operator==(const GamepadPageState&, const GamepadPageState&) = default;
};

// The mapping page's rules, without a toolkit: its texts, its pickers' items
// and selections, and what each control's change makes of the profile. The
// sliders move in whole steps: thousandths of the dead zone from 0.05 to
// 0.5, hundredths of the pointer speed from 0.1 to 2.0.
namespace GamepadMappingPageModel {

inline constexpr const char* kTitle = "Controller";
inline constexpr const char* kEnable = "Enable controller";
inline constexpr const char* kChoose = "Choose";
inline constexpr const char* kConnectHint = "Connect a controller in Bluetooth settings.";
inline constexpr const char* kSavedHint = "Saved on this device.";
inline constexpr const char* kSticks = "Sticks";
inline constexpr const char* kDeadZone = "Dead zone";
inline constexpr const char* kPointerSpeed = "Pointer speed";
inline constexpr const char* kBindings = "Bindings";
inline constexpr const char* kResetDefaults = "Reset defaults";
inline constexpr const char* kStickHint = "Right stick controls the pointer.";
inline constexpr const char* kDone = "Done";

inline constexpr int kDeadZoneSteps[2] = {50, 500};
inline constexpr int kSpeedSteps[2] = {10, 200};

struct PickerItem {
  std::string label;
  // The identifier chosen with it; empty for "Choose".
  std::string tag;
  friend bool operator==(const PickerItem&, const PickerItem&) = default;
};

// "Choose", then each controller as "<vendor or Controller> · <position from 1>".
std::vector<PickerItem> controllerItems(const GamepadPageState& state);
// The item of `selected`; nothing when no listed controller has it.
std::optional<std::size_t> controllerIndex(const GamepadPageState& state);

// "Dead zone: N%", N the dead zone in hundredths truncated toward zero.
std::string deadZoneText(double deadzone);
// "Pointer speed: " and the speed with one decimal.
std::string pointerSpeedText(double sensitivity);

// A slider's step for a value (clamped into the slider's range) and back.
int deadZoneStep(double deadzone);
double deadZoneOfStep(int step);
int speedStep(double sensitivity);
double speedOfStep(int step);

// The catalog entry bound to the control ("none" when it has no member);
// nothing for a target outside the catalog.
std::optional<std::size_t> bindingIndex(const GamepadProfile& profile, const std::string& control);
GamepadProfile withBinding(GamepadProfile profile, const std::string& control, std::size_t catalogIndex);
// The default bindings; on/off, dead zone and speed stay.
GamepadProfile withDefaultBindings(GamepadProfile profile);

}  // namespace GamepadMappingPageModel
}  // namespace hx
