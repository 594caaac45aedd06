#include "remote/chat/voice_settings_persistence.h"

#include <memory>
#include <string>

#include "core/base/user_defaults.h"
#include "core/codec/raw_values.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger voiceSettingsLog("chat");

}  // namespace

VoiceSettingsPersistence VoiceSettingsPersistence::inMemory(VoiceProviderMode mode) {
  auto box = std::make_shared<VoiceProviderMode>(mode);
  return {.loadMode = [box] { return *box; }, .saveMode = [box](VoiceProviderMode m) { *box = m; }};
}

VoiceSettingsPersistence VoiceSettingsPersistence::userDefaults(UserDefaults& defaults) {
  return {
      .loadMode =
          [&defaults] {
            const std::optional<std::string> text = defaults.string(kModeKey);
            return (text ? fromRawValue<VoiceProviderMode>(std::string_view(*text)) : std::nullopt)
                .value_or(VoiceProviderMode::codexSubscription);
          },
      .saveMode =
          [&defaults](VoiceProviderMode mode) {
            try {
              defaults.setString(kModeKey, rawValue(mode));
            } catch (const UserDefaultsError& e) {
              voiceSettingsLog.warning(std::string("voice mode not kept: ") + e.what());
            }
          },
  };
}

}  // namespace hx
