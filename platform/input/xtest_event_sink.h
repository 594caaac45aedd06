#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "platform/input/event_sink.h"

namespace hx::input {

class InputSinkError : public Error {
 public:
  using Error::Error;
};

// The XI2 devices that X11 names as the source of everything XTest injects
// through the client pointer: its "XTEST pointer" slave and the "XTEST
// keyboard" slave of the paired keyboard. Local hardware has devices of its
// own, so an XI2 listener (the privacy curtain) tells injected input from
// local input by the event's source device.
struct InjectedInputSources {
  std::uint16_t pointer = 0;
  std::uint16_t keyboard = 0;
  friend bool operator==(const InjectedInputSources&, const InjectedInputSources&) = default;
};

// Injects input into an X server through XTEST.
//  - Pointer moves are absolute, on the root window of the display's screen.
//  - Buttons: left 1, right 3, other 2. X clients count clicks from timing,
//    so `clicks` is not sent.
//  - Scrolling: core wheel buttons 4/5 (up/down) and 6/7 (left/right), one
//    press per kPixelsPerWheelStep pixels; the remainder waits for the next
//    scroll of the gesture and is dropped when the gesture ends.
//  - Keys: the keycode that carries the keysym in the current keyboard map
//    (unshifted column first, then shifted). Modifier flags are realised by
//    pressing Shift_L, Control_L, Alt_L or Super_L for events whose flags ask
//    for a modifier the user does not hold, and releasing them when the flags
//    drop it; Caps Lock is a lock, toggled only by its own key.
//  - Text: each character through the key that types it, with Shift when it
//    sits in the shifted column; characters the map lacks are bound to spare
//    keycodes (keycodes with no symbols), round robin, and the spare keycodes
//    get their empty mapping back when the sink goes.
// Everything the sink still holds down is released when it goes.
class XTestEventSink : public EventSink {
 public:
  static constexpr int kPixelsPerWheelStep = 50;

  // Connects to `displayName` (":N"); throws InputSinkError when the display
  // cannot be reached or lacks XTEST.
  static std::unique_ptr<XTestEventSink> open(const std::string& displayName);
  ~XTestEventSink() override;

  void post(const InjectedEvent& event) override;
  DesktopPoint pointerLocation() override;

  // Waits until the server has processed every request sent so far.
  void sync();
  // The source devices of this sink's events; zeros when the server has no XI2.
  InjectedInputSources sources();
  // How many spare keycodes text can borrow.
  std::size_t spareKeycodeCount() const;

  struct State;

 private:
  explicit XTestEventSink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hx::input
