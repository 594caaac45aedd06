#pragma once

#include <functional>
#include <string_view>

#include "core/chat/voice_config.h"

namespace hx {

class UserDefaults;

// Where the chat client loads its voice mode from and saves it to.
struct VoiceSettingsPersistence {
  // The user-defaults key of the mode: its raw value as text.
  static constexpr std::string_view kModeKey = "client.voice.mode.v1";

  std::function<VoiceProviderMode()> loadMode;
  std::function<void(VoiceProviderMode)> saveMode;

  // One mode held in memory, shared by the copies of the value.
  static VoiceSettingsPersistence inMemory(
      VoiceProviderMode mode = VoiceProviderMode::codexSubscription);
  // The mode under kModeKey in `defaults`, which outlives the value; a missing
  // or unknown text loads as codexSubscription, and a save that cannot be kept
  // is logged and leaves the stored text as it was.
  static VoiceSettingsPersistence userDefaults(UserDefaults& defaults);
};

}  // namespace hx
