#include "remote/viewer/gamepad_mapping_page_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace hx::GamepadMappingPageModel {

std::vector<PickerItem> controllerItems(const GamepadPageState& state) {
  std::vector<PickerItem> items{{kChoose, ""}};
  for (std::size_t i = 0; i < state.controllers.size(); ++i) {
    const auto& controller = state.controllers[i];
    const std::string vendor = controller.vendorName.empty() ? "Controller" : controller.vendorName;
    items.push_back({vendor + " · " + std::to_string(i + 1), controller.identifier});
  }
  return items;
}

std::optional<std::size_t> controllerIndex(const GamepadPageState& state) {
  const auto items = controllerItems(state);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].tag == state.selected) return i;
  }
  return std::nullopt;
}

std::string deadZoneText(double deadzone) {
  return "Dead zone: " + std::to_string(static_cast<std::int64_t>(std::trunc(deadzone * 100))) + "%";
}

std::string pointerSpeedText(double sensitivity) {
  char text[64];
  std::snprintf(text, sizeof text, "Pointer speed: %.1f", sensitivity);
  return text;
}

namespace {

int stepOf(double value, double scale, const int (&range)[2]) {
  if (!std::isfinite(value)) return range[0];
  return static_cast<int>(std::clamp(std::lround(value * scale), long{range[0]}, long{range[1]}));
}

}  // namespace

int deadZoneStep(double deadzone) { return stepOf(deadzone, 1000, kDeadZoneSteps); }
double deadZoneOfStep(int step) { return step / 1000.0; }
int speedStep(double sensitivity) { return stepOf(sensitivity, 100, kSpeedSteps); }
double speedOfStep(int step) { return step / 100.0; }

std::optional<std::size_t> bindingIndex(const GamepadProfile& profile, const std::string& control) {
  const auto bound = profile.bindings.find(control);
  const std::string target = bound == profile.bindings.end() ? "none" : bound->second;
  const auto& catalog = GamepadProfile::catalog();
  const auto found = std::find_if(catalog.begin(), catalog.end(),
                                  [&](const GamepadProfile::CatalogEntry& e) { return e.identifier == target; });
  if (found == catalog.end()) return std::nullopt;
  return static_cast<std::size_t>(found - catalog.begin());
}

GamepadProfile withBinding(GamepadProfile profile, const std::string& control, std::size_t catalogIndex) {
  const auto& catalog = GamepadProfile::catalog();
  if (catalogIndex < catalog.size()) profile.bindings[control] = catalog[catalogIndex].identifier;
  return profile;
}

GamepadProfile withDefaultBindings(GamepadProfile profile) {
  profile.bindings = GamepadProfile::defaultBindings();
  return profile;
}

}  // namespace hx::GamepadMappingPageModel
