#pragma once

#include <string>

#include "tests/support/wayland/mutter_session.h"

namespace hx::test {

// The desktop portal's screen-sharing dialog on a MutterSession, as the
// GNOME portal shows it (a GTK window on the headless screen), driven
// through the desktop's accessibility bus the way a screen reader would:
// pick the first screen in its list and press Share, leaving "Remember this
// selection" as the dialog offers it.
class PortalDialog {
 public:
  explicit PortalDialog(const MutterSession& session);

  // Whether the dialog is on screen now.
  bool shown();
  // Waits up to `limitMs` for the dialog, then approves it; false when it
  // never came or refused the clicks.
  bool approve(int limitMs = 20'000);
  // Waits the same way, then presses Cancel.
  bool decline(int limitMs = 20'000);

  // False where the portal or the accessibility bus is not installed; tests
  // then skip with this reason.
  static bool available();
  static constexpr const char* unavailableReason =
      "xdg-desktop-portal, xdg-desktop-portal-gnome or at-spi2-core is not installed";

 private:
  bool press(bool share, int limitMs);

  std::string busAddress_;
};

}  // namespace hx::test
