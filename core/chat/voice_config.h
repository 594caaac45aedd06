#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"

namespace hx {

// Which voice provider a call uses.
enum class VoiceProviderMode {
  // Codex's own realtime voice on the host, under the user's Codex account.
  codexSubscription,
};

template <>
struct RawValues<VoiceProviderMode> {
  static constexpr std::array table{
      std::pair{VoiceProviderMode::codexSubscription, std::string_view("codexSubscription")},
  };
};

// The name shown for a mode; also the provider name a client reports.
std::string_view displayName(VoiceProviderMode mode);

// A device's voice setting as its client reports it.
struct VoiceConfigSummary {
  VoiceProviderMode mode = VoiceProviderMode::codexSubscription;
  bool configured = false;
  std::string providerName;

  // Codex's own voice, configured: what a call without a setting uses.
  static VoiceConfigSummary defaultSummary();

  Json toJson() const;
  static VoiceConfigSummary fromJson(const Json& json);
  friend bool operator==(const VoiceConfigSummary&, const VoiceConfigSummary&) = default;
};

// One ICE candidate of a voice call's WebRTC connection.
struct VoiceICECandidatePayload {
  std::string sdp;
  std::int32_t sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;

  Json toJson() const;
  static VoiceICECandidatePayload fromJson(const Json& json);
  friend bool operator==(const VoiceICECandidatePayload&,
                         const VoiceICECandidatePayload&) = default;
};

// The realtime speech service the host's voice bridge talks to.
enum class ThirdPartyVoicePreset { geminiLive, qwenOmni, openAI, custom };

template <>
struct RawValues<ThirdPartyVoicePreset> {
  static constexpr std::array table{
      std::pair{ThirdPartyVoicePreset::geminiLive, std::string_view("geminiLive")},
      std::pair{ThirdPartyVoicePreset::qwenOmni, std::string_view("qwenOmni")},
      std::pair{ThirdPartyVoicePreset::openAI, std::string_view("openAI")},
      std::pair{ThirdPartyVoicePreset::custom, std::string_view("custom")},
  };
};

// The voice the bridge uses when the configured one is blank.
std::string_view defaultVoice(ThirdPartyVoicePreset preset);
// The model the bridge asks to transcribe the user's speech, where the service
// has one.
std::optional<std::string_view> defaultTranscriptionModel(ThirdPartyVoicePreset preset);
// The streaming endpoint used when a Gemini Live connection has none
// configured; empty for the other presets, which always take theirs from the
// configuration.
std::string defaultEndpoint(ThirdPartyVoicePreset preset);

// The host of the Gemini Live service that defaultEndpoint points at.
inline constexpr std::string_view kGeminiLiveHost = "generativelanguage.googleapis.com";

}  // namespace hx
