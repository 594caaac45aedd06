#pragma once

// Game controllers a test plugs in, unplugs and moves by hand.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/gamecontroller/game_controllers.h"

namespace hx::test {

class FakeGameControllers final : public GameControllers {
 public:
  void plugIn(std::string identifier, std::string vendorName = "Pad") {
    list_.push_back({std::move(identifier), std::move(vendorName)});
  }
  void unplug(const std::string& identifier) {
    std::erase_if(list_, [&](const GameController& c) { return c.identifier == identifier; });
    values_.erase(identifier);
  }
  // The controller's values from now on.
  ExtendedGamepadValues& values(const std::string& identifier) { return values_[identifier]; }

  int listings = 0;

  std::vector<GameController> controllers() override {
    ++listings;
    return list_;
  }
  std::optional<ExtendedGamepadValues> read(const std::string& identifier) override {
    const bool connected =
        std::any_of(list_.begin(), list_.end(), [&](const GameController& c) { return c.identifier == identifier; });
    if (!connected) return std::nullopt;
    return values_[identifier];
  }

 private:
  std::vector<GameController> list_;
  std::map<std::string, ExtendedGamepadValues> values_;
};

}  // namespace hx::test
