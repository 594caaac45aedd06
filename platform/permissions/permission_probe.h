#pragma once

#include <optional>
#include <string>

namespace hx {

// What the host may do on this desktop: see the screen, and inject input.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual bool screenRecording() const = 0;
  virtual bool accessibility() const = 0;
};

// Asks the X server: the screen can be recorded when the display opens and
// lists a monitor (a screen, without RandR); input can be injected when it
// offers XTEST. Each call opens a connection of its own.
class X11PermissionProbe final : public PermissionProbe {
 public:
  // `display` as DISPLAY would name it; nothing means no display at all.
  explicit X11PermissionProbe(std::optional<std::string> display) : display_(std::move(display)) {}
  // The display of this process's DISPLAY.
  static X11PermissionProbe forEnvironment();

  bool screenRecording() const override;
  bool accessibility() const override;

 private:
  std::optional<std::string> display_;
};

}  // namespace hx
