#pragma once

// Where the host keeps the speech service that answers calls in place of
// Codex's own voice: endpoint, model and voice in the user defaults, the key
// in the keychain (never in a settings file, a packet or a log).

#include <optional>
#include <string>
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

  // What a person sees of the settings: never the key, only whether one is
  // kept.
  struct Shown {
    std::string endpoint;
    std::string model;
    std::string voice;
    bool keySaved = false;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  static Shown shown(const UserDefaults& defaults, const KeychainStore& keychain);

  // Why an endpoint cannot be kept (not a "wss://" address with a host);
  // none for a good one or an empty one.
  static std::optional<std::string> endpointRefusal(std::string_view endpoint);
  // Keeps endpoint, model and voice (trimmed); an empty endpoint removes
  // the three. The refusal's text when the endpoint is not a "wss://"
  // address with a host, and nothing is written then.
  static std::optional<std::string> save(UserDefaults& defaults, std::string_view endpoint,
                                         std::string_view model, std::string_view voice);
  // Keeps the key (trimmed) in the keychain; the refusal's text for an
  // empty one or a keychain that cannot be written (never with the key).
  static std::optional<std::string> saveKey(const KeychainStore& keychain, std::string_view key);
  static void removeKey(const KeychainStore& keychain);
  // Removes the settings and the key: calls take Codex's voice again.
  static void removeAll(UserDefaults& defaults, const KeychainStore& keychain);
};

}  // namespace hx
