#pragma once

#include <string_view>

namespace hx {

// Texts that the computer's programs and the device show alike, defined once
// so the two ends (and the host's services) never drift apart.
struct ComputerWording {
  // The computer's name when the system gives none.
  static constexpr std::string_view fallbackName = "Computer";
  // What older hosts called a computer without a name: a device that kept it
  // takes the computer's own name when the computer next greets it.
  static constexpr std::string_view formerFallbackName = "Mac";
  // The computer was unlocked here last by remote unlock and must be
  // unlocked at its own keyboard before another remote unlock.
  static constexpr std::string_view unlockFirst = "Unlock the computer first.";
  // The computer locked at the device's request, or the person turned the
  // unlock prompt down.
  static constexpr std::string_view locked = "Computer locked";
  // The device's chat and tool windows while the computer is not connected.
  static constexpr std::string_view offline = "Computer offline";
  static constexpr std::string_view isOffline = "The computer is offline.";
  // The device's chat window before a computer is chosen.
  static constexpr std::string_view chooseOne = "Choose a computer";
};

}  // namespace hx
