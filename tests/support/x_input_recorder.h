#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hx::test {

// A small X client that records the input events an X server delivers
// (through XI2 on the root window, so it also learns each event's source
// device), and reads the server's view of held keys and buttons. It gives
// every key press the character the keyboard map types with it at the time
// the recorder reads the event.
class XInputRecorder {
 public:
  struct Event {
    enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion };
    Kind kind = Kind::motion;
    // Keycode or button number.
    std::uint32_t detail = 0;
    int x = 0;
    int y = 0;
    // Buttons held during the event (bit n for button n).
    std::uint32_t buttons = 0;
    std::uint32_t modifiers = 0;
    std::uint16_t sourceDevice = 0;
    bool repeat = false;
    // For key presses: the character typed, 0 for none.
    char32_t character = 0;
  };

  // Connects to `displayName`, sends keyboard focus to the pointer's window
  // and starts listening.
  explicit XInputRecorder(const std::string& displayName);
  ~XInputRecorder();

  // Every event delivered up to now (a round trip makes sure of it).
  std::vector<Event> collect();
  // The characters typed by the key presses among `events`, in order.
  static std::u32string typed(const std::vector<Event>& events);

  // Keycodes the server holds down now.
  std::vector<std::uint8_t> keysDown();
  // The pointer's buttons held now (bit n for button n).
  std::uint32_t buttonsDown();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace hx::test
