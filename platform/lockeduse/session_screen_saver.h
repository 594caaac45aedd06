#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/lockeduse/screen_state_rules.h"

namespace hx::lockeduse {

// The screen savers desktops keep on the user's session bus, asked whether
// they are active (GetActive, which is true while their lock screen shows).
// Only services already running are asked: none is started for the
// question.
class SessionScreenSaver {
 public:
  struct Service {
    std::string name;
    std::string path;
    std::string interface;
  };
  // Asked in this order: the desktops' own (GNOME, Cinnamon, MATE, Xfce),
  // then the freedesktop one at both of its paths (KDE's, and the others
  // that offer it).
  static const std::vector<Service>& services();

  // The bus at `address`, or this user's session bus when it is empty.
  explicit SessionScreenSaver(std::string address = {}) : address_(std::move(address)) {}

  // The first service's answer; nothing when no bus or no service answers.
  std::optional<SessionScreenSaverFacts> ask() const;

 private:
  std::string address_;
};

}  // namespace hx::lockeduse
