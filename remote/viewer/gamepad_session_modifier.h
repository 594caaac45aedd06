#pragma once

#include <functional>
#include <memory>

#include "core/base/time.h"
#include "platform/runtime/event_loop.h"
#include "remote/viewer/gamepad_mapper.h"

namespace hx {

// Puts a game controller to work in one viewer: owns its mapper, polls it
// every 1/60 s on the loop's clock, and releases everything held whenever the
// situation changes. Controller input is allowed while the viewer's window is
// active, the session takes input and the mapping page is closed; ticks run
// either way, so the controller list stays current while the page is open.
//
// Lives on the model loop; `point` and `send` are called there.
class GamepadSessionModifier {
 public:
  static constexpr Seconds kTickInterval{1.0 / 60};

  struct Parts {
    UserDefaults& storage;
    GameControllers& controllers;
    // The pointer's position in the session now, reflecting the moves sent.
    std::function<NormalizedPoint()> point;
    GamepadMapper::Send send;
  };

  // Starts ticking at once; the window counts as inactive and the session as
  // not taking input until told otherwise.
  GamepadSessionModifier(EventLoop& loop, Parts parts);
  // Sends nothing: call `release` first while `send` still reaches the session.
  ~GamepadSessionModifier();
  GamepadSessionModifier(const GamepadSessionModifier&) = delete;
  GamepadSessionModifier& operator=(const GamepadSessionModifier&) = delete;

  GamepadMapper& mapper() { return mapper_; }

  // Each releases everything held when its value changes.
  void setWindowActive(bool active);
  void setSessionActive(bool active);
  void setShowing(bool showing);
  bool showing() const { return showing_; }

  void tick();
  void release();

 private:
  void schedule();

  EventLoop& loop_;
  std::function<NormalizedPoint()> point_;
  GamepadMapper::Send send_;
  GamepadMapper mapper_;
  bool windowActive_ = false;
  bool sessionActive_ = false;
  bool showing_ = false;
  MonotonicTime nextTick_;
  Timer timer_;
};

}  // namespace hx
