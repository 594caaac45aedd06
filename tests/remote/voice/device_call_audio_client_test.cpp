// The device's call audio behind the chat client, on the manual loop with
// the loopback engine: the call's packets go out through the client, the
// dial timer's hang-up and a disconnect close the connection, and a missing
// sound server ends the call with the text the chat then shows.

#include <gmock/gmock.h>

#include "platform/webrtc/sound_server_audio_device.h"
#include "remote/voice/device_call_audio.h"
#include "tests/remote/chat/chat_dispatch_fixture.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/tone_audio_device.h"

namespace hx::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

class DeviceCallAudioClientTest : public ChatDispatchTest {
 protected:
  void SetUp() override {
    ChatDispatchTest::SetUp();
    goOnline();
    std::weak_ptr<ProjectChatClient> weak = client;
    client->callAudio = DeviceCallAudio::create(
        loop, {.send =
                   [weak](const ChatPacket& packet) {
                     if (const auto held = weak.lock()) held->sendPacket(packet);
                   },
               .openAudio = [this] { return openAudio(); },
               .makeFactory =
                   [this](std::shared_ptr<webrtc::AudioDevice> device) {
                     factory = std::make_shared<FakePeerConnectionFactory>(loop, std::move(device));
                     return factory;
                   }});
  }

  // The host's answer to a dial: the call's room opens and the phone is
  // asked to take the call.
  Uuid dialAndRing() {
    client->calls().dial("p", std::nullopt, std::nullopt);
    const Uuid call = *client->callID.get();
    ChatPacket ring = packet("outgoing");
    ring.call = call;
    ring.text = "Project";
    client->handlePacket(ring);
    loop.runUntilIdle();
    return call;
  }

  std::function<std::shared_ptr<webrtc::AudioDevice>()> openAudio = [] {
    return ToneAudioDevice::create(440);
  };
  std::shared_ptr<FakePeerConnectionFactory> factory;
};

TEST_F(DeviceCallAudioClientTest, ACallNeverInCallTimesOutWithItsConnectionClosed) {
  const Uuid call = dialAndRing();
  ASSERT_THAT(sentKinds(), ElementsAre("dial", "offer"));
  ASSERT_EQ(factory->connections.size(), 1u);
  const auto connection = factory->connections[0];
  EXPECT_EQ(connection->audioTracks.size(), 1u);
  EXPECT_TRUE(connection->channel("oai-events"));

  wait(65);
  EXPECT_EQ(client->notice.get(), "Call timed out");
  EXPECT_EQ(client->callID.get(), std::nullopt);
  EXPECT_THAT(sentKinds(), Contains("end"));
  EXPECT_EQ(sent.back().call, call);
  EXPECT_TRUE(connection->closed);
}

TEST_F(DeviceCallAudioClientTest, ADisconnectEndsTheCallsAudioAndTheNextCallGetsItsOwn) {
  const Uuid first = dialAndRing();
  ASSERT_EQ(factory->connections.size(), 1u);
  const auto connection = factory->connections[0];

  client->connect(std::nullopt);
  EXPECT_EQ(client->callID.get(), std::nullopt);
  EXPECT_TRUE(connection->closed);

  goOnline();
  sent.clear();
  const Uuid second = dialAndRing();
  EXPECT_NE(second, first);
  ASSERT_THAT(sentKinds(), ElementsAre("dial", "offer"));
  EXPECT_EQ(sent[1].call, second);
  ASSERT_EQ(factory->connections.size(), 1u);
  EXPECT_NE(factory->connections[0], connection);
  EXPECT_FALSE(factory->connections[0]->closed);
}

TEST_F(DeviceCallAudioClientTest, WithoutASoundServerTheCallEndsWithTheReasonShown) {
  ::setenv("PULSE_SERVER", kNoSoundServer, 1);
  openAudio = [] { return webrtc::openSoundServerAudioDevice(); };
  const Uuid call = dialAndRing();
  ASSERT_THAT(sentKinds(), ElementsAre("dial", "end"));
  EXPECT_EQ(sent[1].call, call);
  EXPECT_EQ(sent[1].text, DeviceCallAudio::kNoAudioDevice);
  EXPECT_EQ(factory, nullptr);

  // The host ends the call with the device's reason.
  ChatPacket ended = packet("ended");
  ended.call = call;
  ended.text = sent[1].text;
  client->handlePacket(ended);
  EXPECT_EQ(client->notice.get(), DeviceCallAudio::kNoAudioDevice);
  EXPECT_EQ(client->callID.get(), std::nullopt);
}

}  // namespace
}  // namespace hx::test
