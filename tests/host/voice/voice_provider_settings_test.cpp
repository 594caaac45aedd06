// The speech service's settings: its family by endpoint, what makes the
// settings usable, and a call they send to the bridge without the key ever
// reaching a file in the clear or the log.

#include "host/voice/voice_provider_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "tests/host/voice/voice_calls_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

TEST(VoicePresetTest, FamilyByEndpoint) {
  const std::pair<std::string, ThirdPartyVoicePreset> cases[] = {
      {"wss://generativelanguage.googleapis.com/ws/"
       "google.ai.generativelanguage.v1beta.GenerativeService."
       "BidiGenerateContent",
       ThirdPartyVoicePreset::geminiLive},
      {"WSS://GenerativeLanguage.GoogleAPIs.com/ws", ThirdPartyVoicePreset::geminiLive},
      {"wss://dashscope.aliyuncs.com/api-ws/v1/realtime", ThirdPartyVoicePreset::qwenOmni},
      {"wss://DashScope-Intl.aliyuncs.com/api-ws/v1/realtime", ThirdPartyVoicePreset::qwenOmni},
      {"wss://api.openai.com/v1/realtime?model=gpt-realtime", ThirdPartyVoicePreset::openAI},
      // In that order: the first named host wins.
      {"wss://proxy.example/api.openai.com/dashscope", ThirdPartyVoicePreset::qwenOmni},
      {"wss://proxy.example/api.openai.com/generativelanguage.googleapis.com",
       ThirdPartyVoicePreset::geminiLive},
      {"wss://openai.example/realtime", ThirdPartyVoicePreset::custom},
      {"", ThirdPartyVoicePreset::custom},
  };
  for (const auto& [endpoint, preset] : cases)
    EXPECT_EQ(presetForEndpoint(endpoint), preset) << endpoint;
}

class VoiceProviderSettingsTest : public testing::Test {
 protected:
  TempFolder data;
  JsonFileUserDefaults defaults{data.path() / JsonFileUserDefaults::fileName};
  KeychainStore keychain{data.path()};
};

TEST_F(VoiceProviderSettingsTest, UsableOnlyWithAWebSocketEndpointAndAKey) {
  struct Case {
    const char* name;
    std::optional<std::string> endpoint;
    std::optional<std::string> key;
    bool usable;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, false},
      {"no key", "wss://api.openai.com/v1/realtime", std::nullopt, false},
      {"an empty key", "wss://api.openai.com/v1/realtime", "", false},
      {"no endpoint", std::nullopt, "secret", false},
      {"a blank endpoint", " \n", "secret", false},
      {"not a WebSocket", "https://api.openai.com/v1/realtime", "secret", false},
      {"both", "wss://api.openai.com/v1/realtime", "secret", true},
      {"plain ws", "ws://127.0.0.1:8080/realtime", "secret", true},
  };
  for (const Case& c : cases) {
    defaults.remove(VoiceProviderSettings::kEndpointKey);
    keychain.remove(VoiceProviderSettings::kKeyAccount);
    if (c.endpoint) defaults.setString(VoiceProviderSettings::kEndpointKey, *c.endpoint);
    if (c.key)
      keychain.write(Bytes(c.key->begin(), c.key->end()), VoiceProviderSettings::kKeyAccount);
    EXPECT_EQ(VoiceProviderSettings::read(defaults, keychain).has_value(), c.usable) << c.name;
  }
}

TEST_F(VoiceProviderSettingsTest, ModelAndVoicePassUnchanged) {
  defaults.setString(VoiceProviderSettings::kEndpointKey,
                     "  wss://dashscope.aliyuncs.com/api-ws/v1/realtime\n");
  defaults.setString(VoiceProviderSettings::kModelKey, " qwen3-omni-flash-realtime ");
  keychain.write(Bytes{'s', 'k', '-', '1'}, VoiceProviderSettings::kKeyAccount);
  EXPECT_EQ(VoiceProviderSettings::read(defaults, keychain),
            (HostThirdPartyVoiceRuntimeConfig{
                .preset = ThirdPartyVoicePreset::qwenOmni,
                .endpointURL = "wss://dashscope.aliyuncs.com/api-ws/v1/realtime",
                .model = " qwen3-omni-flash-realtime ",
                .voice = "",
                .apiKey = "sk-1"}));
  defaults.setString(VoiceProviderSettings::kVoiceKey, "Cherry ");
  EXPECT_EQ(VoiceProviderSettings::read(defaults, keychain)->voice, "Cherry ");
}

// A call on the chat host with the settings read from real stores.
class VoiceProviderCallTest : public VoiceCallsTest {
 protected:
  void SetUp() override {
    VoiceCallsTest::SetUp();
    providerReader = [this] { return VoiceProviderSettings::read(defaults, keychain); };
    codexCLI.reset();
    phone = &caller("Phone");
  }

  // Every file under `folder` that holds `text`.
  static std::vector<std::string> filesHolding(const std::filesystem::path& folder,
                                               const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      if (readWholeFile(entry.path()).value_or("").find(text) != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  TempFolder data;
  JsonFileUserDefaults defaults{data.path() / JsonFileUserDefaults::fileName};
  KeychainStore keychain{data.path()};
  Device* phone = nullptr;
};

TEST_F(VoiceProviderCallTest, TheBridgeCarriesACallWhileEndpointAndKeyAreSet) {
  const std::string key = "sk-live-7f3a9c2e1b";
  LogCapture log;
  defaults.setString(VoiceProviderSettings::kEndpointKey, "wss://api.openai.com/v1/realtime");
  defaults.setString(VoiceProviderSettings::kModelKey, "gpt-realtime");
  keychain.write(Bytes(key.begin(), key.end()), VoiceProviderSettings::kKeyAccount);

  const Uuid first = dial(*phone);
  offerCall(*phone, first);
  ASSERT_EQ(bridges.size(), 1u);
  ASSERT_TRUE(bridges[0]->started);
  EXPECT_EQ(bridges[0]->started->config,
            (HostThirdPartyVoiceRuntimeConfig{.preset = ThirdPartyVoicePreset::openAI,
                                              .endpointURL = "wss://api.openai.com/v1/realtime",
                                              .model = "gpt-realtime",
                                              .apiKey = key}));
  bridgeEvent(*bridges[0], StudioVoiceEvent::Answer{"answer-sdp"});
  host->endCall(first, "Done");

  // Without the key the next call takes Codex's voice (here without the tool).
  keychain.remove(VoiceProviderSettings::kKeyAccount);
  const Uuid second = dial(*phone);
  offerCall(*phone, second);
  EXPECT_EQ(bridges.size(), 1u);
  EXPECT_FALSE(record(second));

  EXPECT_TRUE(log.contains("ended mode=codexSubscription offer=1 media=0 provider=0"));
  EXPECT_TRUE(log.contains("received voice SDP answer mode=codexSubscription"));
  for (const auto& line : log.lines())
    EXPECT_EQ(line.message.find(key), std::string::npos) << line.message;
  // Sealed in the key store while it was kept: never in the clear.
  keychain.write(Bytes(key.begin(), key.end()), VoiceProviderSettings::kKeyAccount);
  EXPECT_TRUE(filesHolding(data.path(), key).empty());
  EXPECT_TRUE(filesHolding(temp.path(), key).empty());
}

TEST_F(VoiceProviderSettingsTest, WritersRefuseBadInputAndShowNoKey) {
  struct Case {
    std::string endpoint;
    bool refused;
  };
  for (const Case& c : {Case{"https://api.openai.com/v1/realtime", true},
                        Case{"ws://api.openai.com/v1/realtime", true}, Case{"wss://", true},
                        Case{"not a url", true}, Case{" wss://api.openai.com/v1/realtime ", false}}) {
    defaults.remove(VoiceProviderSettings::kEndpointKey);
    EXPECT_EQ(VoiceProviderSettings::save(defaults, c.endpoint, "m", "v").has_value(), c.refused)
        << c.endpoint;
    EXPECT_EQ(defaults.string(VoiceProviderSettings::kEndpointKey).has_value(), !c.refused);
  }
  EXPECT_EQ(VoiceProviderSettings::saveKey(keychain, " \n"), "The key is empty.");
  EXPECT_FALSE(VoiceProviderSettings::shown(defaults, keychain).keySaved);
  EXPECT_EQ(VoiceProviderSettings::saveKey(keychain, " sk-1 \n"), std::nullopt);
  EXPECT_EQ(VoiceProviderSettings::shown(defaults, keychain),
            (VoiceProviderSettings::Shown{"wss://api.openai.com/v1/realtime", "m", "v", true}));
  EXPECT_EQ(VoiceProviderSettings::read(defaults, keychain)->apiKey, "sk-1");
  // An empty endpoint clears model and voice with it; the key stays.
  EXPECT_EQ(VoiceProviderSettings::save(defaults, "", "m", "v"), std::nullopt);
  EXPECT_EQ(VoiceProviderSettings::shown(defaults, keychain),
            (VoiceProviderSettings::Shown{"", "", "", true}));
  VoiceProviderSettings::removeKey(keychain);
  EXPECT_FALSE(VoiceProviderSettings::shown(defaults, keychain).keySaved);
}

TEST_F(VoiceProviderCallTest, SavedSettingsKeepTheKeySealedAndRemovingThemRestoresCodexVoice) {
  const std::string key = "sk-typed-4d9e0a71c3";
  LogCapture log;
  ASSERT_EQ(VoiceProviderSettings::save(defaults, "wss://api.openai.com/v1/realtime", "gpt-realtime",
                                        "marin"),
            std::nullopt);
  ASSERT_EQ(VoiceProviderSettings::saveKey(keychain, key), std::nullopt);
  EXPECT_TRUE(filesHolding(data.path(), key).empty());
  const Uuid first = dial(*phone);
  offerCall(*phone, first);
  ASSERT_EQ(bridges.size(), 1u);
  EXPECT_EQ(bridges[0]->started->config.apiKey, key);
  host->endCall(first, "Done");

  VoiceProviderSettings::removeAll(defaults, keychain);
  EXPECT_EQ(VoiceProviderSettings::shown(defaults, keychain), VoiceProviderSettings::Shown{});
  const Uuid second = dial(*phone);
  offerCall(*phone, second);
  EXPECT_EQ(bridges.size(), 1u);
  for (const auto& line : log.lines())
    EXPECT_EQ(line.message.find(key), std::string::npos) << line.message;
}

}  // namespace
}  // namespace hx::test
