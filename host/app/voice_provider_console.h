#pragma once

// The console's commands for the speech service that answers calls in place
// of Codex's own voice:
//
//   voice-provider <endpoint> [model] [voice]   keep the service's address
//                                               (wss://), model and voice
//   voice-provider-key                          read the key from the next
//                                               line, not echoed, into the
//                                               keychain
//   voice-provider off                          remove the settings and key
//   voice-provider                              show the settings (never
//                                               the key)

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/user_defaults.h"

namespace hx {

class VoiceProviderConsole {
 public:
  // How the commands talk back: one line of answer, and the next input
  // line taken unechoed (HostConsole's reply and readHiddenLine).
  struct Console {
    std::function<void(const std::string& text)> reply;
    std::function<void(std::function<void(std::string)> take)> readHiddenLine;
  };

  // `dataFolder` holds the keychain. Lives on the console's loop.
  VoiceProviderConsole(Console console, UserDefaults& defaults, std::filesystem::path dataFolder);

  // True when the line was one of these commands.
  bool command(const std::string& name, const std::string& argument);
  // The commands and their meanings, for the console's help.
  static std::vector<std::pair<std::string, std::string>> help();

 private:
  void show();

  Console console_;
  UserDefaults& defaults_;
  const std::filesystem::path dataFolder_;
};

}  // namespace hx
