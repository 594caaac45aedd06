#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace hx::test {

// What a user at the machine does on a test X server (XvfbDisplay): typing on
// the server's own keyboard device ("Xvfb keyboard"), which the server takes
// as local hardware input: XTEST's device events carry that device as their
// source, not an XTEST slave. Also reads pixels of the screen and the device
// hierarchy, and changes it the way another program would.
class XLocalInput {
 public:
  explicit XLocalInput(const std::string& displayName);
  ~XLocalInput();
  XLocalInput(const XLocalInput&) = delete;
  XLocalInput& operator=(const XLocalInput&) = delete;

  struct Device {
    std::uint16_t id = 0;
    std::uint16_t type = 0;  // XI2 device type
    std::uint16_t attachment = 0;
  };
  std::optional<Device> device(const std::string& name);
  // Whether the device of that name is a floating slave.
  bool floating(const std::string& name);

  // A key press and release of `keycode` on "Xvfb keyboard".
  void type(std::uint8_t keycode);
  // Attaches `device` to `master`.
  void attach(std::uint16_t device, std::uint16_t master);
  // The root window's pixel at (x, y), 0xRRGGBB.
  std::uint32_t pixel(int x, int y);
  void sync();

 private:
  xcb_connection_t* c_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint8_t inputEventBase_ = 0;
};

}  // namespace hx::test
