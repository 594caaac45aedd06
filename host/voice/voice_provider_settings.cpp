#include "host/voice/voice_provider_settings.h"

#include <exception>
#include <string>

#include "core/codec/unicode_text.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger settingsLog("voice-provider");

bool isWebSocketURL(std::string_view text) {
  std::string lowered(text.substr(0, 6));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lowered.starts_with("wss://") || lowered.starts_with("ws://");
}

}  // namespace

std::optional<HostThirdPartyVoiceRuntimeConfig> VoiceProviderSettings::read(
    const UserDefaults& defaults, const KeychainStore& keychain) {
  const std::optional<std::string> endpoint = defaults.string(kEndpointKey);
  if (!endpoint) return std::nullopt;
  const std::string trimmed(Unicode::trimWhitespaceAndNewlines(*endpoint));
  if (trimmed.empty()) return std::nullopt;
  if (!isWebSocketURL(trimmed)) {
    settingsLog.warning(
        "voice provider endpoint is not a ws:// or wss:// address; calls use Codex's voice");
    return std::nullopt;
  }
  std::optional<Bytes> key;
  try {
    key = keychain.read(kKeyAccount);
  } catch (const std::exception& e) {
    settingsLog.warning(std::string("voice provider key unreadable: ") + e.what());
    return std::nullopt;
  }
  if (!key || key->empty()) return std::nullopt;
  HostThirdPartyVoiceRuntimeConfig config{
      .preset = presetForEndpoint(trimmed),
      .endpointURL = trimmed,
      .model = defaults.string(kModelKey).value_or(""),
      .voice = defaults.string(kVoiceKey).value_or(""),
      .apiKey = std::string(key->begin(), key->end()),
  };
  return config;
}

}  // namespace hx
