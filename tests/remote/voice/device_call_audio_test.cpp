// The device's call audio against a second engine in this process that
// plays the host's voice path: the offer and candidates that leave as call
// packets, the answer and the host's candidates applied, "connected" once
// media flows, tones both ways, and the ends that free the sound device.

#include "remote/voice/device_call_audio.h"

#include <gmock/gmock.h>

#include "platform/webrtc/gst_peer_connection_factory.h"
#include "platform/webrtc/sdp_text.h"
#include "tests/support/tone_audio_device.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;

constexpr double kPhoneTone = 440;
constexpr double kHostTone = 660;

ChatPacket callPacket(std::string kind, const Uuid& call) {
  ChatPacket packet{.kind = std::move(kind)};
  packet.call = call;
  return packet;
}

class DeviceCallAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here may reach a sound server: a reached one would be closed.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/halvix-no-sound-server", 1);
    audio = DeviceCallAudio::create(
        loop, {.send = [this](const ChatPacket& packet) { sent.push_back(packet); },
               .openAudio = [this]() -> std::shared_ptr<webrtc::AudioDevice> {
                 ++opened;
                 if (!soundDevice) throw std::runtime_error("no sound server");
                 phoneDevice = ToneAudioDevice::create(kPhoneTone);
                 return phoneDevice;
               }});
  }

  std::vector<std::string> sentKinds() const {
    std::vector<std::string> kinds;
    for (const ChatPacket& packet : sent) kinds.push_back(packet.kind);
    return kinds;
  }

  std::optional<ChatPacket> firstSent(const std::string& kind) const {
    for (const ChatPacket& packet : sent) {
      if (packet.kind == kind) return packet;
    }
    return std::nullopt;
  }

  // What the host's voice path does with the phone's offer: answers it with
  // audio of its own, hands over its candidates (before the answer, as a
  // reordered delivery would) and adds the phone's.
  void answerAsTheHost(const Uuid& call) {
    ASSERT_TRUE(runUntil(loop, [&] { return firstSent("offer").has_value(); }));
    const ChatPacket offer = *firstSent("offer");
    ASSERT_TRUE(offer.text);
    host.setRemote({webrtc::SdpType::offer, *offer.text});
    host.setLocal(host.createAnswer());
    ASSERT_TRUE(runUntil(loop, [&] { return !host.candidates.empty(); }));
    for (const webrtc::IceCandidate& candidate : std::exchange(host.candidates, {})) {
      ChatPacket packet = callPacket("voiceICE", call);
      packet.iceCandidate =
          VoiceICECandidatePayload{candidate.sdp, candidate.mlineIndex, candidate.mid};
      audio->phoneEvent(packet);
    }
    ChatPacket answer = callPacket("answerSDP", call);
    answer.text = host.pc().localDescription()->sdp;
    audio->phoneEvent(answer);
    std::size_t added = 0;
    ASSERT_TRUE(runUntil(loop, [&] {
      for (; added < sent.size(); ++added) {
        const ChatPacket& packet = sent[added];
        if (packet.kind != "voiceICE" || !packet.iceCandidate) continue;
        EXPECT_EQ(packet.call, call);
        host.pc().addIceCandidate({packet.iceCandidate->sdp, packet.iceCandidate->sdpMid,
                                   packet.iceCandidate->sdpMLineIndex},
                                  nullptr);
      }
      return firstSent("connected").has_value() && host.connected();
    }));
  }

  EventLoop loop;
  std::shared_ptr<ToneAudioDevice> hostDevice = ToneAudioDevice::create(kHostTone);
  std::shared_ptr<webrtc::PeerConnectionFactory> hostFactory =
      webrtc::makeGstPeerConnectionFactory(loop, {}, hostDevice);
  EngineEnd host{loop, *hostFactory};
  bool soundDevice = true;
  int opened = 0;
  std::shared_ptr<ToneAudioDevice> phoneDevice;
  std::vector<ChatPacket> sent;
  std::shared_ptr<DeviceCallAudio> audio;
  const Uuid call = Uuid::random();
};

// The last half second a device played, once it is the tone unbroken.
std::vector<std::int16_t> settledTone(ToneAudioDevice& device, EventLoop& loop) {
  std::vector<std::int16_t> tail;
  EXPECT_TRUE(runUntil(
      loop,
      [&] {
        const auto heard = device.heard();
        if (heard.size() < ToneAudioDevice::kRate) return false;
        tail.assign(heard.end() - ToneAudioDevice::kRate / 2, heard.end());
        return isSteadyTone(tail);
      },
      30))
      << "no unbroken half second of tone was played";
  return tail;
}

TEST_F(DeviceCallAudioTest, TheHostsCallIsOfferedAndItsToneCrossesBothWays) {
  ASSERT_TRUE(host.pc().addAudioTrack("host-voice", {"project-call-host"}));
  audio->phoneEvent(callPacket("outgoing", call));
  EXPECT_EQ(audio->currentCall(), call);
  answerAsTheHost(call);

  const ChatPacket offer = *firstSent("offer");
  EXPECT_EQ(offer.call, call);
  EXPECT_LT(offer.text->size(), DeviceCallAudio::kOfferLimitBytes);
  const std::vector<int> audioSections = webrtc::sdp::audioMediaIndexes(*offer.text);
  ASSERT_EQ(audioSections.size(), 1u) << *offer.text;
  EXPECT_TRUE(webrtc::sdp::opusPayloadType(*offer.text, audioSections[0]));
  ASSERT_TRUE(runUntil(loop, [&] { return !host.openedByPeer.empty(); }));
  EXPECT_EQ(host.openedByPeer[0]->label(), "oai-events");

  EXPECT_NEAR(toneFrequency(settledTone(*hostDevice, loop), ToneAudioDevice::kRate), kPhoneTone, 2);
  EXPECT_NEAR(toneFrequency(settledTone(*phoneDevice, loop), ToneAudioDevice::kRate), kHostTone, 2);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const ChatPacket& p) { return p.kind == "connected"; }),
            1);
}

// However the call ends here, its connection closes and the sound device is
// let go; the next call opens it afresh.
TEST_F(DeviceCallAudioTest, EndedOrHungUpCallsFreeTheSoundDevice) {
  const std::vector<std::function<void(DeviceCallAudio&, const Uuid&)>> ends = {
      [](DeviceCallAudio& a, const Uuid& c) { a.phoneEvent(callPacket("ended", c)); },
      [](DeviceCallAudio& a, const Uuid& c) { a.localHangup(c); },
  };
  for (std::size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    const Uuid thisCall = Uuid::random();
    sent.clear();
    audio->phoneEvent(callPacket("incoming", thisCall));
    ASSERT_TRUE(runUntil(loop, [&] { return firstSent("offer").has_value(); }));
    ASSERT_TRUE(phoneDevice->isRecording());
    const std::weak_ptr<ToneAudioDevice> device = phoneDevice;
    ends[i](*audio, thisCall);
    EXPECT_EQ(audio->currentCall(), std::nullopt);
    phoneDevice.reset();
    EXPECT_TRUE(runUntil(loop, [&] { return device.expired(); })) << "the device is still held";
  }
  EXPECT_EQ(opened, 2);
}

// A call is the one the host offered first; another call's packets change
// nothing, and packets without a call start none.
TEST_F(DeviceCallAudioTest, OneCallAtATime) {
  const Uuid other = Uuid::random();
  audio->phoneEvent(callPacket("answerSDP", call));
  audio->phoneEvent(callPacket("ended", call));
  EXPECT_EQ(audio->currentCall(), std::nullopt);
  audio->phoneEvent(callPacket("outgoing", call));
  for (const char* kind : {"outgoing", "incoming", "ended"})
    audio->phoneEvent(callPacket(kind, other));
  audio->localHangup(other);
  EXPECT_EQ(audio->currentCall(), call);
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(runUntil(loop, [&] { return firstSent("offer").has_value(); }));
  for (const ChatPacket& packet : sent) EXPECT_EQ(packet.call, call) << packet.kind;
}

// Without a sound device the host hears the call end, with the reason the
// chat shows once the host's "ended" comes back.
TEST_F(DeviceCallAudioTest, NoSoundDeviceEndsTheCallWithTheReason) {
  soundDevice = false;
  audio->phoneEvent(callPacket("outgoing", call));
  ASSERT_THAT(sentKinds(), ElementsAre("end"));
  EXPECT_EQ(sent[0].call, call);
  EXPECT_EQ(sent[0].text, DeviceCallAudio::kNoAudioDevice);
  EXPECT_EQ(audio->currentCall(), std::nullopt);
}

// An answer the engine cannot take ends the call towards the host rather
// than leaving it to time out there.
TEST_F(DeviceCallAudioTest, AnAnswerTheEngineRefusesEndsTheCall) {
  audio->phoneEvent(callPacket("outgoing", call));
  ASSERT_TRUE(runUntil(loop, [&] { return firstSent("offer").has_value(); }));
  ChatPacket answer = callPacket("answerSDP", call);
  answer.text = "not a description";
  audio->phoneEvent(answer);
  ASSERT_TRUE(runUntil(loop, [&] { return firstSent("end").has_value(); }));
  EXPECT_EQ(firstSent("end")->text, DeviceCallAudio::kConnectionFailed);
  EXPECT_EQ(audio->currentCall(), std::nullopt);
}

}  // namespace
}  // namespace hx::test
