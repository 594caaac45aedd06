#pragma once

// A game controller that exists only in this process: SDL's virtual joystick
// with a full controller's buttons and axes, attached on creation and
// detached on destruction. Use it on the thread that uses the system's game
// controllers.

#include <cstdint>
#include <string>

namespace hx::test {

class VirtualGameController {
 public:
  // Buttons and axes by SDL's game-controller numbering (A is button 0, the
  // right stick's x is axis 2).
  static constexpr int kButtonA = 0;
  static constexpr int kButtonLeftStick = 7;
  static constexpr int kAxisRightX = 2;

  explicit VirtualGameController(const std::string& name);
  ~VirtualGameController();
  VirtualGameController(const VirtualGameController&) = delete;
  VirtualGameController& operator=(const VirtualGameController&) = delete;

  void setButton(int button, bool down);
  void setAxis(int axis, std::int16_t value);
  // Unplugs it before its end.
  void detach();

 private:
  struct State;
  State* state_;
};

}  // namespace hx::test
