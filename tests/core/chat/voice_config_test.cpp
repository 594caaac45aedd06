#include "core/chat/voice_config.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

TEST(VoiceConfigSummary, DefaultAndJson) {
  const auto summary = VoiceConfigSummary::defaultSummary();
  EXPECT_EQ(encodeJson(summary),
            R"({"mode":"codexSubscription","configured":true,"providerName":"Your voice"})");
  EXPECT_EQ(decodeJson<VoiceConfigSummary>(encodeJson(summary)), summary);
  EXPECT_EQ(displayName(VoiceProviderMode::codexSubscription), "Your voice");
  EXPECT_EQ(allCases<VoiceProviderMode>().size(), 1u);
  for (const char* refused : {
           R"({"mode":"codexSubscription","providerName":"x"})",
           R"({"mode":"apiKey","configured":true,"providerName":"x"})",
           R"({"mode":"codexSubscription","configured":"yes","providerName":"x"})",
       }) {
    EXPECT_THROW(decodeJson<VoiceConfigSummary>(refused), DecodeError) << refused;
  }
}

TEST(VoiceICECandidatePayload, Json) {
  const auto plain =
      decodeJson<VoiceICECandidatePayload>(R"({"sdp":"candidate:1","sdpMLineIndex":0})");
  EXPECT_FALSE(plain.sdpMid);
  EXPECT_EQ(encodeJson(plain), R"({"sdp":"candidate:1","sdpMLineIndex":0})");
  EXPECT_EQ(decodeJson<VoiceICECandidatePayload>(
                R"({"sdp":"candidate:1","sdpMLineIndex":0,"sdpMid":null})"),
            plain);
  const VoiceICECandidatePayload full{"candidate:2", -1, "0"};
  EXPECT_EQ(decodeJson<VoiceICECandidatePayload>(encodeJson(full)), full);
  for (const char* refused : {R"({"sdp":"c","sdpMLineIndex":2147483648})",
                              R"({"sdp":"c","sdpMLineIndex":1.5})", R"({"sdpMLineIndex":0})"}) {
    EXPECT_THROW(decodeJson<VoiceICECandidatePayload>(refused), DecodeError) << refused;
  }
}

TEST(ThirdPartyVoicePreset, Defaults) {
  using P = ThirdPartyVoicePreset;
  const struct {
    P preset;
    const char* raw;
    const char* voice;
    std::optional<std::string_view> transcription;
  } presets[] = {
      {P::geminiLive, "geminiLive", "Puck", std::nullopt},
      {P::qwenOmni, "qwenOmni", "Cherry", "qwen3-asr-flash-realtime"},
      {P::openAI, "openAI", "marin", "gpt-4o-mini-transcribe"},
      {P::custom, "custom", "alloy", std::nullopt},
  };
  ASSERT_EQ(allCases<P>().size(), std::size(presets));
  for (std::size_t i = 0; i < std::size(presets); ++i) {
    const auto& p = presets[i];
    EXPECT_EQ(allCases<P>()[i], p.preset);
    EXPECT_EQ(rawValue(p.preset), p.raw);
    EXPECT_EQ(fromRawValue<P>(std::string_view(p.raw)), p.preset);
    EXPECT_EQ(defaultVoice(p.preset), p.voice);
    EXPECT_EQ(defaultTranscriptionModel(p.preset), p.transcription);
  }
  EXPECT_FALSE(fromRawValue<P>(std::string_view("OpenAI")));
  EXPECT_EQ(defaultEndpoint(P::geminiLive),
            "wss://generativelanguage.googleapis.com/ws/"
            "google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
  EXPECT_EQ(defaultEndpoint(P::custom), "");
}

}  // namespace
}  // namespace hx
