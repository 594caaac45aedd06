#include "remote/viewer/gamepad_mapper.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/user_defaults.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger gamepadLog("gamepad");

// The number after a target's one-letter kind, when all of the rest is one.
template <class N>
std::optional<N> targetNumber(const std::string& target, char kind) {
  if (target.size() < 2 || target.front() != kind) return std::nullopt;
  const std::string_view digits(target.data() + 1, target.size() - 1);
  N value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

KeyModifiers heldModifiers(const std::set<std::string>& held) {
  KeyModifiers flags;
  if (held.contains("k225")) flags.insert(KeyModifiers::shift);
  if (held.contains("k224")) flags.insert(KeyModifiers::control);
  if (held.contains("k226")) flags.insert(KeyModifiers::option);
  if (held.contains("k227")) flags.insert(KeyModifiers::command);
  return flags;
}

}  // namespace

GamepadMapper::GamepadMapper(UserDefaults& storage, GameControllers& source) : storage_(storage), source_(source) {
  try {
    if (const auto stored = storage_.data(GamepadProfile::storageKey)) {
      if (auto decoded = GamepadProfile::decode(*stored)) profile_ = std::move(*decoded);
    }
  } catch (const std::exception& e) {
    gamepadLog.warning(std::string("cannot read the controller mapping: ") + e.what());
  }
}

void GamepadMapper::setProfile(GamepadProfile profile) {
  profile_ = std::move(profile);
  save();
  changed();
}

void GamepadMapper::select(std::string identifier) {
  if (selected_ == identifier) return;
  selected_ = std::move(identifier);
  changed();
}

void GamepadMapper::save() {
  Bytes encoded;
  try {
    encoded = profile_.encode();
  } catch (const std::exception&) {
    // A profile that has no JSON form (a non-finite number) is not stored.
    return;
  }
  try {
    storage_.setData(GamepadProfile::storageKey, encoded);
  } catch (const std::exception& e) {
    gamepadLog.error(std::string("cannot save the controller mapping: ") + e.what());
  }
}

void GamepadMapper::changed() {
  if (onChange) onChange();
}

void GamepadMapper::refreshControllers() {
  std::vector<GameController> now = source_.controllers();
  const auto sameIdentifiers = [](const GameController& a, const GameController& b) {
    return a.identifier == b.identifier;
  };
  bool change = false;
  if (!std::equal(now.begin(), now.end(), controllers_.begin(), controllers_.end(), sameIdentifiers)) {
    controllers_ = std::move(now);
    change = true;
  }
  if (selected_.empty() && !controllers_.empty()) {
    selected_ = controllers_.front().identifier;
    change = true;
  }
  if (change) changed();
}

void GamepadMapper::poll(bool active, NormalizedPoint point, const Send& send) {
  refreshControllers();
  if (sourceID_ != selected_) {
    releaseHeld(point, send);
    sourceID_ = selected_;
  }
  if (active && profile_.enabled) {
    const auto chosen = std::find_if(controllers_.begin(), controllers_.end(),
                                     [&](const GameController& c) { return c.identifier == selected_; });
    if (chosen != controllers_.end()) {
      if (const auto reading = source_.read(chosen->identifier)) {
        apply(values(*reading), point, send);
        return;
      }
    }
  }
  releaseHeld(point, send);
}

void GamepadMapper::releaseHeld(NormalizedPoint point, const Send& send) {
  const std::set<std::string> old = std::move(held_);
  held_.clear();
  for (const auto& target : old) post(target, false, point, send);
}

void GamepadMapper::apply(const Values& values, NormalizedPoint point, const Send& send) {
  const auto& controls = GamepadProfile::controls();
  std::set<std::string> pressed;
  double dx = 0;
  double dy = 0;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const double v = values[i];
    if (!(v > profile_.deadzone)) continue;
    const auto bound = profile_.bindings.find(controls[i]);
    if (bound == profile_.bindings.end()) continue;
    const std::string& target = bound->second;
    if (target == "up" || target == "down" || target == "left" || target == "right") {
      // The travel inside the dead zone is ignored; the divisor's floor keeps
      // a stored dead zone close to 1 from blowing the speed up.
      const double m = (v - profile_.deadzone) / std::max(1 - profile_.deadzone, 0.01) * profile_.sensitivity / 60;
      if (target == "up") dy -= m;
      if (target == "down") dy += m;
      if (target == "left") dx -= m;
      if (target == "right") dx += m;
    } else if (target != "none") {
      pressed.insert(target);
    }
  }
  const std::set<std::string> old = std::exchange(held_, pressed);
  for (const auto& target : old) {
    if (!pressed.contains(target)) post(target, false, point, send);
  }
  // Ascending text order, so "k21" comes before "k225" and both before "m0".
  for (const auto& target : pressed) {
    if (!old.contains(target)) post(target, true, point, send);
  }
  if (dx != 0 || dy != 0) {
    send(InputEvent::Move{
        NormalizedPoint{std::clamp(point.x + dx, 0.0, 1.0), std::clamp(point.y + dy, 0.0, 1.0)}});
  }
}

void GamepadMapper::post(const std::string& target, bool down, NormalizedPoint point, const Send& send) const {
  if (const auto usage = targetNumber<std::uint16_t>(target, 'k')) {
    send(InputEvent::Key{.hid = *usage, .down = down, .modifiers = heldModifiers(held_), .isRepeat = false});
  } else if (const auto index = targetNumber<std::int64_t>(target, 'm')) {
    send(InputEvent::Button{.index = *index, .down = down, .point = point, .clicks = 1});
  }
}

GamepadMapper::Values GamepadMapper::values(const ExtendedGamepadValues& g) {
  return {g.buttonA,
          g.buttonB,
          g.buttonX,
          g.buttonY,
          g.leftShoulder,
          g.rightShoulder,
          g.leftTrigger,
          g.rightTrigger,
          g.buttonMenu,
          g.leftThumbstickButton,
          g.rightThumbstickButton,
          g.dpad.up,
          g.dpad.down,
          g.dpad.left,
          g.dpad.right,
          g.leftThumbstick.up,
          g.leftThumbstick.down,
          g.leftThumbstick.left,
          g.leftThumbstick.right,
          g.rightThumbstick.up,
          g.rightThumbstick.down,
          g.rightThumbstick.left,
          g.rightThumbstick.right};
}

}  // namespace hx
