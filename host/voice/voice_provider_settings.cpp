#include "host/voice/voice_provider_settings.h"

#include <exception>
#include <string>

#include "core/codec/unicode_text.h"
#include "core/codec/url.h"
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

VoiceProviderSettings::Shown VoiceProviderSettings::shown(const UserDefaults& defaults,
                                                          const KeychainStore& keychain) {
  Shown shown{defaults.string(kEndpointKey).value_or(""), defaults.string(kModelKey).value_or(""),
              defaults.string(kVoiceKey).value_or(""), false};
  try {
    const std::optional<Bytes> key = keychain.read(kKeyAccount);
    shown.keySaved = key && !key->empty();
  } catch (const std::exception& e) {
    settingsLog.warning(std::string("voice provider key unreadable: ") + e.what());
  }
  return shown;
}

std::optional<std::string> VoiceProviderSettings::endpointRefusal(std::string_view endpoint) {
  const std::string address(Unicode::trimWhitespaceAndNewlines(endpoint));
  if (address.empty()) return std::nullopt;
  const auto parsed = Url::parse(address);
  if (!parsed || parsed->scheme != "wss" || !parsed->host || parsed->host->empty())
    return "The endpoint must be a wss:// address.";
  return std::nullopt;
}

std::optional<std::string> VoiceProviderSettings::save(UserDefaults& defaults,
                                                       std::string_view endpoint,
                                                       std::string_view model,
                                                       std::string_view voice) {
  const std::string address(Unicode::trimWhitespaceAndNewlines(endpoint));
  if (address.empty()) {
    for (const auto key : {kEndpointKey, kModelKey, kVoiceKey}) defaults.remove(key);
    return std::nullopt;
  }
  if (auto refusal = endpointRefusal(address)) return refusal;
  defaults.setString(kEndpointKey, address);
  const std::string name(Unicode::trimWhitespaceAndNewlines(model));
  const std::string voiceName(Unicode::trimWhitespaceAndNewlines(voice));
  name.empty() ? defaults.remove(kModelKey) : defaults.setString(kModelKey, name);
  voiceName.empty() ? defaults.remove(kVoiceKey) : defaults.setString(kVoiceKey, voiceName);
  settingsLog.info("voice provider settings saved");
  return std::nullopt;
}

std::optional<std::string> VoiceProviderSettings::saveKey(const KeychainStore& keychain,
                                                          std::string_view key) {
  const std::string trimmed(Unicode::trimWhitespaceAndNewlines(key));
  if (trimmed.empty()) return "The key is empty.";
  try {
    keychain.write(Bytes(trimmed.begin(), trimmed.end()), kKeyAccount);
  } catch (const std::exception& e) {
    settingsLog.warning(std::string("voice provider key not saved: ") + e.what());
    return "The key could not be saved.";
  }
  settingsLog.info("voice provider key saved");
  return std::nullopt;
}

void VoiceProviderSettings::removeKey(const KeychainStore& keychain) {
  try {
    keychain.remove(kKeyAccount);
  } catch (const std::exception& e) {
    settingsLog.warning(std::string("voice provider key not removed: ") + e.what());
  }
}

void VoiceProviderSettings::removeAll(UserDefaults& defaults, const KeychainStore& keychain) {
  for (const auto key : {kEndpointKey, kModelKey, kVoiceKey}) defaults.remove(key);
  removeKey(keychain);
  settingsLog.info("voice provider removed");
}

}  // namespace hx
