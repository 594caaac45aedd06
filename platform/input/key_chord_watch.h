#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/input/xtest_event_sink.h"
#include "platform/runtime/event_loop.h"

namespace hx::input {

// Watches for one key chord typed on a keyboard of this machine:
// Control+Alt+Super+Escape, the shortcut that gives the displays back. It
// holds an XI2 passive grab of Escape with those modifiers on the root window
// of every master keyboard, for each state of the lock keys (Caps Lock, Num
// Lock, Scroll Lock) and with or without Shift, so it works whichever window
// has focus and never sees any other key. Presses whose source device is
// ignored (the XTEST keyboard a remote device types through) do nothing: a
// device cannot trigger the shortcut. Lives on the loop it was opened on;
// `onChord` runs there.
class KeyChordWatch {
 public:
  // Connects to `displayName` on a connection of its own and grabs the
  // chord; throws InputSinkError when the display cannot be reached, lacks
  // XI2, or another client holds the chord.
  static std::unique_ptr<KeyChordWatch> open(EventLoop& loop, const std::string& displayName,
                                             std::function<void()> onChord);
  ~KeyChordWatch();
  KeyChordWatch(const KeyChordWatch&) = delete;
  KeyChordWatch& operator=(const KeyChordWatch&) = delete;

  // Source devices whose presses are ignored from now on.
  void ignoreSources(const InjectedInputSources& sources);
  // Waits until the server has processed every request sent so far.
  void sync();

  struct State;

 private:
  explicit KeyChordWatch(std::unique_ptr<State> state);
  void drain();
  std::unique_ptr<State> state_;
};

}  // namespace hx::input
