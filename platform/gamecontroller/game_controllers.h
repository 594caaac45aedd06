#pragma once

// The game controllers connected to this computer, read as the extended
// gamepad profile: every element a value from 0 (at rest) to 1 (fully
// pressed or deflected); a thumbstick or the d-pad as four directions, each
// deflection counting only in its own direction.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hx {

struct GamepadDirections {
  double up = 0;
  double down = 0;
  double left = 0;
  double right = 0;
  friend bool operator==(const GamepadDirections&, const GamepadDirections&) = default;
};

struct ExtendedGamepadValues {
  double buttonA = 0;
  double buttonB = 0;
  double buttonX = 0;
  double buttonY = 0;
  double leftShoulder = 0;
  double rightShoulder = 0;
  double leftTrigger = 0;
  double rightTrigger = 0;
  double buttonMenu = 0;
  double leftThumbstickButton = 0;
  double rightThumbstickButton = 0;
  GamepadDirections dpad;
  GamepadDirections leftThumbstick;
  GamepadDirections rightThumbstick;
  friend bool operator==(const ExtendedGamepadValues&, const ExtendedGamepadValues&) = default;
};

struct GameController {
  // Unique among the connected controllers, stable while one stays
  // connected; never stored.
  std::string identifier;
  // Empty when the controller names none.
  std::string vendorName;
  friend bool operator==(const GameController&, const GameController&) = default;
};

class GameControllers {
 public:
  virtual ~GameControllers() = default;
  // The controllers connected now, in the system's order; asks the system
  // anew on every call, so plugging in and out is seen.
  virtual std::vector<GameController> controllers() = 0;
  // The current values of a connected controller; nothing when it is gone.
  virtual std::optional<ExtendedGamepadValues> read(const std::string& identifier) = 0;
};

// The system's game controllers, over SDL's game-controller API. Only its
// game-controller subsystem is started, and SDL installs no signal handlers
// (SIGINT and SIGTERM stay the program's). Every call, including making and
// destroying it, has to be made on one thread. Throws std::runtime_error
// when the subsystem cannot start.
std::unique_ptr<GameControllers> makeSystemGameControllers();

}  // namespace hx
