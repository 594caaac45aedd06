// The provider session over real TLS WebSockets against a stand-in service
// (tests/support/voice/fake_realtime_provider.mjs) that records the request
// headers and every frame: the credentials as headers or in the address,
// the configuration as the first text frame, readiness, audio only after
// it, and Gemini Live's one reconnect with the other model.

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "host/voice/realtime_provider_session.h"
#include "tests/support/json_line_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"

namespace hx {
namespace {

Task<void> record(std::vector<StudioVoiceEvent>* events, StudioVoiceEvent event) {
  events->push_back(std::move(event));
  co_return;
}

class RealtimeProviderPeerTest : public ::testing::Test {
 protected:
  RealtimeProviderPeerTest()
      : files(test::makeTestCertificates(folder.path(), test::TestCertificate::loopback)),
        provider([this] {
          auto argv = test::nodeScript("voice/fake_realtime_provider.mjs");
          argv.push_back(files.certificate.string());
          argv.push_back(files.key.string());
          return argv;
        }()),
        port(provider.greeting()["port"].get<int>()) {
    session = RealtimeProviderSession::create(
        loop, RealtimeProviderSession::makeConnector(loop, files.authority));
    session->onEvent = [this](StudioVoiceEvent e) { return record(&events, std::move(e)); };
  }
  ~RealtimeProviderPeerTest() override { session->stop(); }

  std::string address(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  Json connections() { return provider.request({{"connections", true}})["connections"]; }
  // Runs the loop until the service has `count` frames on its last
  // connection.
  bool framesArrive(std::size_t count) {
    return loop.runUntil([&] {
      const Json all = connections();
      return !all.empty() && all.back()["frames"].size() >= count;
    });
  }
  template <class Case>
  bool reported() {
    return loop.runUntil([&] {
      return std::any_of(events.begin(), events.end(),
                         [](const auto& e) { return std::holds_alternative<Case>(e.value); });
    });
  }

  test::TempFolder folder;
  test::TestCertificateFiles files;
  test::JsonLinePeer provider;
  int port;
  EventLoop loop;
  std::shared_ptr<RealtimeProviderSession> session;
  std::vector<StudioVoiceEvent> events;
};

TEST_F(RealtimeProviderPeerTest, TheRealtimeSessionIsConfiguredThenCarriesAudioAndText) {
  provider.request({{"confirm", false}});
  session->connect({ThirdPartyVoicePreset::openAI, address("/v1/realtime"), "m1", "", "sk-test"},
                   "Be brief.", false);
  ASSERT_TRUE(framesArrive(1));
  // Spoken before the service took the session: never sent.
  session->appendUplinkAudio(Bytes(1920, 1));
  EXPECT_FALSE(session->sendUserText("early"));

  Json connection = connections().back();
  EXPECT_EQ(connection["path"], "/v1/realtime?model=m1");
  EXPECT_EQ(connection["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(connection["headers"]["openai-beta"], "realtime=v1");
  EXPECT_EQ(connection["frames"][0]["text"], true);
  EXPECT_EQ(connection["frames"][0]["message"]["type"], "session.update");
  EXPECT_EQ(connection["frames"][0]["message"]["session"]["instructions"], "Be brief.");
  EXPECT_FALSE(connection["frames"][0]["message"]["session"].contains("tools"));

  provider.request({{"send", {{"type", "session.updated"}}}});
  ASSERT_TRUE(reported<StudioVoiceEvent::Ready>());
  session->appendUplinkAudio(Bytes(1920, 1));
  EXPECT_TRUE(session->sendUserText("hi"));
  ASSERT_TRUE(framesArrive(4));
  connection = connections().back();
  ASSERT_EQ(connection["frames"].size(), 4u);
  EXPECT_EQ(connection["frames"][1]["message"]["type"], "input_audio_buffer.append");
  EXPECT_EQ(connection["frames"][1]["message"]["audio"].get<std::string>().size(), 2560u);
  EXPECT_EQ(connection["frames"][2]["message"]["item"]["content"][0]["text"], "[USER] hi");
  EXPECT_EQ(connection["frames"][3]["message"]["type"], "response.create");

  session->stop();
  EXPECT_FALSE(session->hasSocket());
  EXPECT_TRUE(loop.runUntil([&] { return connections()[0]["closed"] == true; }));
}

TEST_F(RealtimeProviderPeerTest, GeminiIsRetriedOnceWithTheOtherModelThenReportedLost) {
  provider.request({{"dropBeforeReady", 2}});
  session->connect({ThirdPartyVoicePreset::geminiLive,
                    "wss://127.0.0.1:" + std::to_string(port) +
                        "/ws/google.ai.generativelanguage.v1beta.GenerativeService."
                        "BidiGenerateContent?key=old",
                    "gemini-3.1-flash-live-preview", "", "gk"},
                   "", true);
  ASSERT_TRUE(reported<StudioVoiceEvent::Failed>());
  const Json all = connections();
  ASSERT_EQ(all.size(), 2u);
  for (const Json& connection : all) {
    EXPECT_TRUE(connection["path"].get<std::string>().ends_with("BidiGenerateContent?key=gk"));
    EXPECT_EQ(connection["headers"]["authorization"], nullptr);
    EXPECT_TRUE(connection["frames"][0]["message"]["setup"].contains("tools"));
  }
  EXPECT_EQ(all[0]["frames"][0]["message"]["setup"]["model"], "models/gemini-3.1-flash-live-preview");
  EXPECT_EQ(all[1]["frames"][0]["message"]["setup"]["model"],
            "models/gemini-2.5-flash-native-audio-preview-12-2025");
  EXPECT_EQ(std::get<StudioVoiceEvent::Failed>(events.back().value).text, "Voice connection lost.");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(RealtimeProviderPeerTest, AConfirmedGeminiSessionIsReady) {
  session->connect({ThirdPartyVoicePreset::geminiLive,
                    "wss://127.0.0.1:" + std::to_string(port) + "/ws/live", "g1", "", "gk"},
                   "", false);
  ASSERT_TRUE(reported<StudioVoiceEvent::Ready>());
  session->appendUplinkAudio(Bytes(1280, 2));
  ASSERT_TRUE(framesArrive(2));
  EXPECT_EQ(connections().back()["frames"][1]["message"]["realtimeInput"]["audio"]["mimeType"],
            "audio/pcm;rate=16000");
}

}  // namespace
}  // namespace hx
