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
  // Why a desktop session ended when the computer's screen locked during it;
  // the device connects again by itself.
  static constexpr std::string_view screenLocked =
      "The computer's screen was locked. Unlock it at the computer and the desktop comes back here.";
  // The device's chat and tool windows while the computer is not connected.
  static constexpr std::string_view offline = "Computer offline";
  static constexpr std::string_view isOffline = "The computer is offline.";
  // The device's chat window before a computer is chosen.
  static constexpr std::string_view chooseOne = "Choose a computer";
  // How the computer tells a device that it has no Codex to run: the text
  // of its refusals (the device recognises it there), and what the person
  // does about it, as the computer's own window says it.
  static constexpr std::string_view codexNotFound = "Codex CLI not found on the computer.";
  static constexpr std::string_view installCodex =
      "Install the Codex command-line tool so that \"codex\" is on your PATH.";
  // The device's sentence for it, where the person looks for the chats.
  static constexpr std::string_view codexMissing =
      "Codex is not installed on the computer. Install the Codex command-line tool so that \"codex\" is "
      "on your PATH.";
  static_assert(codexMissing.ends_with(installCodex));
  // The computer's answer to a settings request that failed, before its reason.
  static constexpr std::string_view settingsNotSaved = "Couldn't save settings. ";
};

}  // namespace hx
