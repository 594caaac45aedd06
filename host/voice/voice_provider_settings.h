#pragma once

// Where the host keeps the speech service that answers calls in place of
// Codex's own voice: endpoint, model and voice in the user defaults, the key
// in the keychain (never in a settings file, a packet or a log).

#include <optional>
#include <string_view>

#include "core/base/user_defaults.h"
#include "host/keychain/keychain_store.h"
#include "host/voice/voice_runtime_config.h"

namespace hx {

struct VoiceProviderSettings {
  static constexpr std::string_view kEndpointKey = "voice.provider.endpoint";
  static constexpr std::string_view kModelKey = "voice.provider.model";
  static constexpr std::string_view kVoiceKey = "voice.provider.voice";
  // The keychain account of the key.
  static constexpr std::string_view kKeyAccount = "voice-provider-key";

  // The settings, when a WebSocket endpoint (ws:// or wss://) and a key are
  // kept; model and voice pass as they are. None otherwise, and when the
  // keychain cannot be read (logged, without the key).
  static std::optional<HostThirdPartyVoiceRuntimeConfig> read(const UserDefaults& defaults,
                                                              const KeychainStore& keychain);
};

}  // namespace hx
