#include "core/chat/voice_config.h"

#include "core/codec/json_codec.h"

namespace hx {

std::string_view displayName(VoiceProviderMode mode) {
  switch (mode) {
    case VoiceProviderMode::codexSubscription:
      return "Your voice";
  }
  return "Your voice";
}

VoiceConfigSummary VoiceConfigSummary::defaultSummary() {
  const auto mode = VoiceProviderMode::codexSubscription;
  return VoiceConfigSummary{
      .mode = mode, .configured = true, .providerName = std::string(displayName(mode))};
}

Json VoiceConfigSummary::toJson() const {
  return JsonObjectWriter()
      .put("mode", mode)
      .put("configured", configured)
      .put("providerName", providerName)
      .take();
}

VoiceConfigSummary VoiceConfigSummary::fromJson(const Json& json) {
  const JsonObjectReader r(json, "VoiceConfigSummary");
  return VoiceConfigSummary{
      .mode = r.required<VoiceProviderMode>("mode"),
      .configured = r.required<bool>("configured"),
      .providerName = r.required<std::string>("providerName"),
  };
}

Json VoiceICECandidatePayload::toJson() const {
  return JsonObjectWriter()
      .put("sdp", sdp)
      .put("sdpMLineIndex", sdpMLineIndex)
      .put("sdpMid", sdpMid)
      .take();
}

VoiceICECandidatePayload VoiceICECandidatePayload::fromJson(const Json& json) {
  const JsonObjectReader r(json, "VoiceICECandidatePayload");
  return VoiceICECandidatePayload{
      .sdp = r.required<std::string>("sdp"),
      .sdpMLineIndex = r.required<std::int32_t>("sdpMLineIndex"),
      .sdpMid = r.optional<std::string>("sdpMid"),
  };
}

std::string_view defaultVoice(ThirdPartyVoicePreset preset) {
  switch (preset) {
    case ThirdPartyVoicePreset::geminiLive:
      return "Puck";
    case ThirdPartyVoicePreset::qwenOmni:
      return "Cherry";
    case ThirdPartyVoicePreset::openAI:
      return "marin";
    case ThirdPartyVoicePreset::custom:
      return "alloy";
  }
  return "alloy";
}

std::optional<std::string_view> defaultTranscriptionModel(ThirdPartyVoicePreset preset) {
  switch (preset) {
    case ThirdPartyVoicePreset::qwenOmni:
      return "qwen3-asr-flash-realtime";
    case ThirdPartyVoicePreset::openAI:
      return "gpt-4o-mini-transcribe";
    default:
      return std::nullopt;
  }
}

std::string defaultEndpoint(ThirdPartyVoicePreset preset) {
  if (preset != ThirdPartyVoicePreset::geminiLive) return {};
  return "wss://" + std::string(kGeminiLiveHost) +
         "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
}

}  // namespace hx
