// A call from the device's chat client that a person can hear and speak in,
// through the real pieces: the chat client paired over the test relay calls
// the real project-chat host, whose voice runs on Codex's own realtime voice
// (the real app-server, npm, pinned) against the fake realtime service, and
// the service's media end answers the device's offer with a real engine. The
// device's audio is a private PulseAudio's null sink and its monitor: a tone
// the test plays there reaches the media end, and the media end's tone
// comes back out of the device's speaker. Hanging up ends the call on both
// sides with its length.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/chat/project_chat_host.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/voice/project_voice_calls.h"
#include "platform/webrtc/sound_server_audio_device.h"
#include "remote/voice/device_call_audio.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/codex/realtime_media_end.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/remote/remote_chat_road.h"
#include "tests/support/tone_audio_delegate.h"
#include "tests/support/tone_audio_device.h"

namespace hx::test {
namespace {

// The tone the person speaks into the device, and the voice's.
constexpr double kSpoken = 440;
constexpr double kVoice = 660;
constexpr int kRate = ToneAudioDelegate::kRate;
// Half a second of audio, a share of its power at a tone's frequency that
// no other sound gives.
constexpr std::size_t kStretch = kRate / 2;
constexpr double kAudible = 0.1;

class DeviceCallRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    if (!PrivateSoundServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    sound = std::make_unique<PrivateSoundServer>();
    sound->setAsDefault();
    home = std::make_unique<CodexHome>(model.port(),
                                       CodexHomeOptions{.realtimePort = realtime.port()});
    home->exportEnvironment();
    std::ofstream(home->home() / ".codex-global-state.json") << Json{
        {"local-projects",
         {{"road", {{"name", "Workspace"}, {"rootPaths", {home->workspace().string()}}}}}},
        {"project-order", Json::array({"road"})}}.dump();
    CodexFeatureProbe::forgetRemembered();
    media = std::make_unique<RealtimeMediaEnd>(loop, realtime, kVoice);
    voiceCalls = voice::ProjectVoiceCalls::create(loop);
    road = std::make_unique<RemoteChatRoad>(
        loop, RemoteChatRoad::Options{.codexHome = home->home(),
                                      .codexCLIPath = codexCli().string(),
                                      .shellHelper = terminalHelper(),
                                      .voice = voiceCalls});
  }

  void TearDown() override {
    road.reset();
    voiceCalls.reset();
    media.reset();
  }

  // Runs the road, answering the media end's offers meanwhile.
  bool waitFor(const std::function<bool()>& done) {
    return road->waitFor([&] {
      media->answerHeld();
      return done();
    });
  }

  EventLoop loop;
  MockModel model;
  FakeRealtimeService realtime;
  std::unique_ptr<PrivateSoundServer> sound;
  std::unique_ptr<CodexHome> home;
  std::unique_ptr<RealtimeMediaEnd> media;
  std::shared_ptr<voice::ProjectVoiceCalls> voiceCalls;
  std::unique_ptr<RemoteChatRoad> road;
};

TEST_F(DeviceCallRoadTest, TheCallIsHeardBothWaysAndHangingUpEndsItWithItsLength) {
  RemoteChatRoad::Client& phone = road->pairClient("Phone");
  ASSERT_TRUE(road->connect(phone));
  std::weak_ptr<ProjectChatClient> weak = phone.chat;
  auto audio = DeviceCallAudio::create(
      loop, {.send =
                 [weak](const ChatPacket& packet) {
                   if (const auto chat = weak.lock()) chat->sendPacket(packet);
                 },
             .openAudio = [] { return webrtc::openSoundServerAudioDevice(); }});
  phone.chat->callAudio = audio;
  const std::string project = chat::ProjectChatHost::projectID(home->workspace());
  ASSERT_TRUE(waitFor([&] { return road->host().catalog().contains(project); }));

  // The person at the device: speaks the tone into its microphone (the null
  // sink, whose monitor the device records) and listens at the same place.
  auto person = std::make_shared<ToneAudioDelegate>(kSpoken);
  auto room = webrtc::openSoundServerAudioDevice();
  ASSERT_TRUE(room->initializeWithDelegate(person));
  ASSERT_TRUE(room->startPlayout() && room->startRecording());

  phone.chat->calls().dial(project, std::nullopt, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return phone.chat->callState.get() == "In call"; }))
      << "call state: " << phone.chat->callState.get()
      << ", notice: " << phone.chat->notice.get().value_or("none");
  const Uuid call = *phone.chat->callID.get();

  std::vector<std::int16_t> atVoice;
  ASSERT_TRUE(waitFor([&] {
    const auto heard = media->device().heard();
    if (heard.size() < kStretch) return false;
    atVoice.assign(heard.end() - static_cast<std::ptrdiff_t>(kStretch), heard.end());
    return toneShare(atVoice, kRate, kSpoken) > kAudible;
  })) << "the spoken tone never reached the voice";
  const std::vector<std::int16_t> atDevice =
      person->recordedOnce(kStretch, [](const std::vector<std::int16_t>& tail) {
        return toneShare(tail, kRate, kVoice) > kAudible;
      });
  EXPECT_FALSE(atDevice.empty()) << "the voice's tone never came out of the device";

  phone.chat->calls().hangUp();
  ASSERT_TRUE(waitFor([&] { return !phone.chat->callID.get(); }));
  const std::string ended = phone.chat->notice.get().value_or("");
  EXPECT_TRUE(ended.starts_with("Call ended \u00B7 ") && ended.ends_with("s")) << ended;
  EXPECT_EQ(audio->currentCall(), std::nullopt);
  EXPECT_FALSE(voiceCalls->callTable().contains(call));
  room->terminateDevice();
}

TEST_F(DeviceCallRoadTest, WithoutASoundServerTheHostEndsTheCallWithTheReason) {
  ::setenv("PULSE_SERVER", kNoSoundServer, 1);
  RemoteChatRoad::Client& phone = road->pairClient("Phone");
  ASSERT_TRUE(road->connect(phone));
  std::weak_ptr<ProjectChatClient> weak = phone.chat;
  phone.chat->callAudio = DeviceCallAudio::create(
      loop, {.send =
                 [weak](const ChatPacket& packet) {
                   if (const auto chat = weak.lock()) chat->sendPacket(packet);
                 },
             .openAudio = [] { return webrtc::openSoundServerAudioDevice(); }});
  const std::string project = chat::ProjectChatHost::projectID(home->workspace());
  ASSERT_TRUE(waitFor([&] { return road->host().catalog().contains(project); }));

  phone.chat->calls().dial(project, std::nullopt, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return !phone.chat->callID.get(); }));
  EXPECT_EQ(phone.chat->notice.get(), DeviceCallAudio::kNoAudioDevice);
  // The host's start-up reading of Codex's model settings ends before the
  // host does.
  ASSERT_TRUE(waitFor([&] { return phone.chat->modelConfig.get().version.has_value(); }));
  EXPECT_TRUE(voiceCalls->callTable().empty());
  EXPECT_EQ(media->answered(), 0u);
}

}  // namespace
}  // namespace hx::test
