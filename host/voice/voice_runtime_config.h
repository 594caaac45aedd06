#pragma once

// The settings of one call that an outside realtime speech service answers,
// and how the service's family follows from its endpoint.

#include <string>
#include <string_view>

#include "core/chat/voice_config.h"

namespace hx {

// The host names the services publish their realtime endpoints under (Qwen's
// is a fragment: its regions differ in the rest of the name).
inline constexpr std::string_view kQwenRealtimeHostFragment = "dashscope";
inline constexpr std::string_view kOpenAIRealtimeHost = "api.openai.com";

struct HostThirdPartyVoiceRuntimeConfig {
  ThirdPartyVoicePreset preset = ThirdPartyVoicePreset::custom;
  std::string endpointURL;
  std::string model;
  // Empty: the preset's default voice.
  std::string voice;
  // The service's key (for Gemini Live, possibly an ephemeral token). Never
  // logged, never written anywhere but the keychain.
  std::string apiKey;

  friend bool operator==(const HostThirdPartyVoiceRuntimeConfig&,
                         const HostThirdPartyVoiceRuntimeConfig&) = default;
};

// The family of the service at `endpointURL`: its lower-cased text names
// Gemini Live's host, else Qwen's, else OpenAI's; anything else is custom.
ThirdPartyVoicePreset presetForEndpoint(std::string_view endpointURL);

}  // namespace hx
