#pragma once

#include <optional>
#include <string>

#include "platform/lockeduse/screen_state_rules.h"

namespace hx::lockeduse {

// The X display's own screen saver, read through MIT-SCREEN-SAVER on a
// connection of its own for each question.
struct DisplayScreenSaver {
  struct Reading {
    bool reached = false;
    // Absent when the display has no MIT-SCREEN-SAVER.
    std::optional<DisplayScreenSaverFacts> saver;
  };
  // The screen saver of `display`'s first screen; nothing reached when the
  // name is empty or the display does not answer.
  static Reading read(const std::string& display);
};

}  // namespace hx::lockeduse
