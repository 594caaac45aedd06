#include "host/voice/realtime_provider_wire.h"

#include <gtest/gtest.h>

#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"

namespace hx {
namespace {

using Code = PlatformFileError::Code;

// The error code a call throws, or none.
template <class F>
std::optional<Code> thrownCode(F&& fn) {
  try {
    fn();
  } catch (const PlatformFileError& e) {
    return e.code();
  }
  return std::nullopt;
}

TEST(RealtimeProviderWireTest, RealtimeAddresses) {
  struct Case {
    std::string endpoint;
    std::string model;
    std::string url;  // empty: refused as no such file
  };
  const Case cases[] = {
      {"https://api.example/v1/realtime?a=1", "m1", "wss://api.example/v1/realtime?a=1&model=m1"},
      {"  wss://api.example/rt \n", " m1 ", "wss://api.example/rt?model=m1"},
      {"wss://api.example/rt?model=kept&b=2", "m1", "wss://api.example/rt?model=kept&b=2"},
      {"wss://api.example/rt", "", "wss://api.example/rt"},
      {"WSS://api.example/rt", "m", "WSS://api.example/rt?model=m"},
      {"ws://api.example/rt", "m1", ""},
      {"http://api.example/rt", "m1", ""},
      {"HTTPS://api.example/rt", "m1", ""},
      {"wss:///rt", "m1", ""},
      {"not a url", "m1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    if (c.url.empty()) {
      EXPECT_EQ(thrownCode([&] { RealtimeProvider::realtimeURL(c.endpoint, c.model); }),
                Code::noSuchFile);
    } else {
      EXPECT_EQ(RealtimeProvider::realtimeURL(c.endpoint, c.model), c.url);
    }
  }
}

TEST(RealtimeProviderWireTest, GeminiAddressesCarryOneCredentialLast) {
  const std::string token = std::string(kGeminiEphemeralTokenPrefix) + "abc";
  struct Case {
    std::string endpoint;
    std::string credential;
    std::string url;
  };
  const Case cases[] = {
      {"wss://g.example/ws?key=a&x=1&access_token=b", "k", "wss://g.example/ws?x=1&key=k"},
      {"wss://g.example/v1beta.S.BidiGenerateContent", token,
       "wss://g.example/v1alpha.S.BidiGenerateContentConstrained?access_token=" + token},
      {"", " k ", defaultEndpoint(ThirdPartyVoicePreset::geminiLive) + "?key=k"},
      {"", token,
       "wss://generativelanguage.googleapis.com/ws/"
       "google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained"
       "?access_token=" + token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(RealtimeProvider::geminiURL(c.endpoint, c.credential), c.url);
  }
  EXPECT_EQ(thrownCode([] { RealtimeProvider::geminiURL("wss://g.example/ws", "  "); }),
            Code::fileReadNoPermission);
  for (const char* refused : {"ws://g.example/ws", "https://g.example/ws", "wss://?key=1"}) {
    EXPECT_EQ(thrownCode([&] { RealtimeProvider::geminiURL(refused, "k"); }), Code::noSuchFile)
        << refused;
  }
}

TEST(RealtimeProviderWireTest, ErrorsNameTheAddressWithoutItsQuery) {
  try {
    RealtimeProvider::realtimeURL("ws://api.example/rt?key=secret", "m");
    FAIL();
  } catch (const PlatformFileError& e) {
    EXPECT_EQ(e.detail().find("secret"), std::string::npos);
    EXPECT_NE(e.detail().find("ws://api.example/rt"), std::string::npos);
  }
}

TEST(RealtimeProviderWireTest, FamilyAndUplinkRate) {
  struct Case {
    ThirdPartyVoicePreset preset;
    std::string endpoint;
    bool gemini;
    int rate;
  };
  const Case cases[] = {
      {ThirdPartyVoicePreset::openAI, "wss://api.openai.com/v1/realtime", false, 24000},
      {ThirdPartyVoicePreset::custom, "wss://example.org/rt", false, 24000},
      {ThirdPartyVoicePreset::custom, "wss://DashScope-intl.example/rt", false, 16000},
      {ThirdPartyVoicePreset::qwenOmni, "wss://example.org/rt", false, 16000},
      {ThirdPartyVoicePreset::geminiLive, "", true, 16000},
      {ThirdPartyVoicePreset::custom, "wss://GenerativeLanguage.googleapis.com/ws", true, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const HostThirdPartyVoiceRuntimeConfig config{c.preset, c.endpoint, "m", "", "k"};
    EXPECT_EQ(RealtimeProvider::usesGeminiLive(config), c.gemini);
    EXPECT_EQ(RealtimeProvider::uplinkSampleRate(config), c.rate);
  }
}

// The session configuration as the service receives it, without its
// event id (checked apart).
Json withoutEventID(Json message) {
  const std::string id = message["event_id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("evt_"));
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(id.substr(4), Uuid::parse(id.substr(4))->toString());
  message.erase("event_id");
  return message;
}

TEST(RealtimeProviderWireTest, TheSessionUpdateWithAndWithoutToolsAndTranscription) {
  const HostThirdPartyVoiceRuntimeConfig openAI{ThirdPartyVoicePreset::openAI, "", "m", "  ", "k"};
  const Json full = withoutEventID(RealtimeProvider::sessionUpdate(openAI, "Be brief.", false, true));
  const Json expected = parseJson(R"({
    "type": "session.update",
    "session": {
      "modalities": ["text", "audio"],
      "instructions": "Be brief.",
      "voice": "marin",
      "input_audio_format": "pcm16",
      "output_audio_format": "pcm16",
      "turn_detection": {"type": "server_vad", "threshold": 0.5, "prefix_padding_ms": 300,
                         "silence_duration_ms": 600},
      "input_audio_transcription": {"model": "gpt-4o-mini-transcribe"},
      "tools": [
        {"type": "function", "name": "delegate_to_backend",
         "description": "Delegate any project inspection, file reading, git status/diff/branch check, shell command execution, code modification, or thread history query to the local Codex workspace executor.",
         "parameters": {"type": "object",
                        "properties": {"prompt": {"type": "string", "description": "Clear, complete natural-language task or question for the local Codex executor, preserving exact file names, branch names, and user constraints."}},
                        "required": ["prompt"]}},
        {"type": "function", "name": "interrupt_backend",
         "description": "Interrupt and stop the currently running local Codex workspace task when the user asks to cancel or abort ongoing execution.",
         "parameters": {"type": "object", "properties": {}}}
      ],
      "tool_choice": "auto"
    }
  })");
  EXPECT_EQ(full, expected);
  EXPECT_EQ(dumpJson(full["session"]["turn_detection"]["threshold"]), "0.5");

  // Without a client no tools; the minimal form has no transcription either.
  Json untooled = expected;
  untooled["session"].erase("tools");
  untooled["session"].erase("tool_choice");
  EXPECT_EQ(withoutEventID(RealtimeProvider::sessionUpdate(openAI, "Be brief.", false, false)),
            untooled);
  Json minimal = untooled;
  minimal["session"].erase("input_audio_transcription");
  EXPECT_EQ(withoutEventID(RealtimeProvider::sessionUpdate(openAI, "Be brief.", true, true)), minimal);

  // A custom preset (even on Qwen's host) has no transcription model and
  // its own default voice; Qwen's preset has its own model.
  const Json custom = RealtimeProvider::sessionUpdate(
      {ThirdPartyVoicePreset::custom, "wss://dashscope.example/rt", "m", "", "k"}, "", false, false);
  EXPECT_FALSE(custom["session"].contains("input_audio_transcription"));
  EXPECT_EQ(custom["session"]["voice"], "alloy");
  const Json qwen = RealtimeProvider::sessionUpdate(
      {ThirdPartyVoicePreset::qwenOmni, "wss://dashscope.example/rt", "m", " Ethan ", "k"}, "", false,
      false);
  EXPECT_EQ(qwen["session"]["input_audio_transcription"]["model"], "qwen3-asr-flash-realtime");
  EXPECT_EQ(qwen["session"]["voice"], "Ethan");
}

TEST(RealtimeProviderWireTest, TheGeminiSetup) {
  const Json setup = RealtimeProvider::geminiSetupMessage(" gemini-x ", "", "Be brief.", true);
  const Json expected = parseJson(R"({"setup": {
    "model": "models/gemini-x",
    "generationConfig": {"responseModalities": ["AUDIO"],
                         "speechConfig": {"voiceConfig": {"prebuiltVoiceConfig": {"voiceName": "Puck"}}}},
    "systemInstruction": {"parts": [{"text": "Be brief."}]},
    "inputAudioTranscription": {},
    "outputAudioTranscription": {},
    "tools": [{"functionDeclarations": [
      {"name": "delegate_to_backend",
       "description": "Delegate any project inspection, file reading, git status/diff/branch check, shell command execution, code modification, or thread history query to the local Codex workspace executor.",
       "parameters": {"type": "OBJECT",
                      "properties": {"prompt": {"type": "STRING", "description": "Clear, complete natural-language task or question for the local Codex executor, preserving exact file names, branch names, and user constraints."}},
                      "required": ["prompt"]}},
      {"name": "interrupt_backend",
       "description": "Interrupt and stop the currently running local Codex workspace task when the user asks to cancel or abort ongoing execution.",
       "parameters": {"type": "OBJECT", "properties": {}}}
    ]}]
  }})");
  EXPECT_EQ(setup, expected);
  struct Case {
    std::string model;
    std::string sent;
  };
  for (const Case& c : {Case{"models/g1", "models/g1"}, Case{"g1", "models/g1"}, Case{"", "models/"}}) {
    const Json untooled = RealtimeProvider::geminiSetupMessage(c.model, " Kore ", "", false);
    EXPECT_EQ(untooled["setup"]["model"], c.sent);
    EXPECT_EQ(untooled["setup"]["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]
                      ["voiceName"],
              "Kore");
    EXPECT_FALSE(untooled["setup"].contains("tools"));
  }
}

TEST(RealtimeProviderWireTest, AudioTextAndToolAnswers) {
  const Bytes pcm{1, 0, 2, 0};
  EXPECT_EQ(RealtimeProvider::audioAppend(pcm, false),
            parseJson(R"({"type": "input_audio_buffer.append", "audio": "AQACAA=="})"));
  EXPECT_EQ(RealtimeProvider::audioAppend(pcm, true),
            parseJson(R"({"realtimeInput": {"audio": {"data": "AQACAA==", "mimeType": "audio/pcm;rate=16000"}}})"));

  const auto gemini = RealtimeProvider::userTextTurn("[USER] hi", true);
  ASSERT_EQ(gemini.size(), 1u);
  EXPECT_EQ(gemini[0], parseJson(R"({"clientContent": {"turns": [{"role": "user", "parts": [{"text": "[USER] hi"}]}], "turnComplete": true}})"));
  const auto openAI = RealtimeProvider::userTextTurn("[USER] hi", false);
  ASSERT_EQ(openAI.size(), 2u);
  EXPECT_EQ(withoutEventID(openAI[0]),
            parseJson(R"({"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "[USER] hi"}]}})"));
  EXPECT_EQ(withoutEventID(openAI[1]), parseJson(R"({"type": "response.create"})"));
  EXPECT_NE(openAI[0]["event_id"], openAI[1]["event_id"]);

  struct Case {
    std::string result;
    Json response;
  };
  const Case cases[] = {
      {"done", {{"result", "done"}}},
      {R"({"ok": true})", {{"ok", true}}},
      {"[1, 2]", {{"result", "[1, 2]"}}},
      {"42", {{"result", "42"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RealtimeProvider::geminiToolResponse("c1", "delegate_to_backend", c.result),
              (Json{{"toolResponse",
                     {{"functionResponses",
                       Json::array({{{"id", "c1"}, {"name", "delegate_to_backend"}, {"response", c.response}}})}}}}))
        << c.result;
  }
}

TEST(RealtimeProviderWireTest, GeminiFallbackModels) {
  EXPECT_EQ(RealtimeProvider::geminiFallbackModel("gemini-3.1-flash-live-preview"),
            "gemini-2.5-flash-native-audio-preview-12-2025");
  EXPECT_EQ(RealtimeProvider::geminiFallbackModel("models/gemini-3.1-flash-live-preview"),
            "gemini-2.5-flash-native-audio-preview-12-2025");
  EXPECT_EQ(RealtimeProvider::geminiFallbackModel("gemini-2.5-flash-native-audio-preview-12-2025"),
            "gemini-3.1-flash-live-preview");
  EXPECT_EQ(RealtimeProvider::geminiFallbackModel("other"), "gemini-3.1-flash-live-preview");
}

}  // namespace
}  // namespace hx
