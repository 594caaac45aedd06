#include "host/voice/voice_runtime_config.h"

#include <algorithm>
#include <array>
#include <utility>

namespace hx {

ThirdPartyVoicePreset presetForEndpoint(std::string_view endpointURL) {
  std::string lowered(endpointURL);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  });
  // Tried in this order: a custom endpoint may proxy one of the others.
  static constexpr std::array rules{
      std::pair{kGeminiLiveHost, ThirdPartyVoicePreset::geminiLive},
      std::pair{kQwenRealtimeHostFragment, ThirdPartyVoicePreset::qwenOmni},
      std::pair{kOpenAIRealtimeHost, ThirdPartyVoicePreset::openAI},
  };
  for (const auto& [host, preset] : rules) {
    if (lowered.find(host) != std::string::npos) return preset;
  }
  return ThirdPartyVoicePreset::custom;
}

}  // namespace hx
