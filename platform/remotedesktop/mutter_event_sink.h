#pragma once

#include <memory>

#include "platform/input/event_sink.h"

namespace hx::input {

// Injects input into a GNOME Wayland session through the compositor's own
// remote-desktop interface on the session bus, which reaches Wayland and
// X11 clients alike. The sink holds a remote-desktop session with a screen
// cast of every monitor (the streams are the coordinate spaces absolute
// pointer moves need; nothing reads their frames).
//  - Pointer moves: absolute, on the monitor that holds the point (the
//    nearest one for a point between monitors).
//  - Buttons: the evdev codes of left, right and middle.
//  - Scrolling: smooth finger scrolling by the pixels given; a gesture's end
//    stops it.
//  - Keys and text: by key symbol; the compositor finds the key in its
//    keyboard map. Modifier flags are realised by pressing and releasing
//    Shift_L, Control_L, Alt_L and Super_L as on X11.
// A new session's seat has no pointer or keyboard until its first event,
// and clients miss that event: the sink sends a move and a spare key at
// start and holds back the first events a moment. What the sink still holds
// down is released when it goes; closing its connection ends the session.
class MutterEventSink : public EventSink {
 public:
  // Throws InputSinkError (platform/input/xtest_event_sink.h) when the
  // session bus or the compositor's interface cannot be reached.
  static std::unique_ptr<MutterEventSink> open();
  ~MutterEventSink() override;

  void post(const InjectedEvent& event) override;
  // The last position this sink moved the pointer to: Wayland tells no
  // client where the pointer is.
  DesktopPoint pointerLocation() override;

  // Returns once the compositor has handled everything posted so far.
  void sync();

  struct State;

 private:
  explicit MutterEventSink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hx::input
