#pragma once

#include <memory>
#include <string>

namespace hx {

// Tells the system a person is using it: the screen saver starts its wait
// over and a display put to sleep wakes. Used while a capture starts, so the
// picture is not a blank or sleeping screen.
class UserActivity {
 public:
  virtual ~UserActivity() = default;
  // `why` names the activity for the system's tools where they show it.
  // Failures are logged, never thrown.
  virtual void declare(const std::string& why) = 0;
};

// An X server's screen saver (reset) and DPMS (forced on, when the server
// has DPMS). Throws std::runtime_error when the display cannot be reached.
std::unique_ptr<UserActivity> makeX11UserActivity(const std::string& displayName);

}  // namespace hx
