// The bridge's phone side on the real engine against werift as the phone:
// werift offers audio and the "oai-events" channel, its early candidates
// reach the bridge before the offer, the bridge answers, the two connect and
// the channel is adopted. The provider's socket is a fake: only the phone's
// side is looked at here.

#include <gtest/gtest.h>

#include "host/voice/host_realtime_voice_bridge.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {
namespace {

Task<void> record(std::vector<StudioVoiceEvent>* events, StudioVoiceEvent event) {
  events->push_back(std::move(event));
  co_return;
}

TEST(RealtimeVoiceBridgePeerTest, WeriftsAudioOfferIsAnsweredAndItsChannelAdopted) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/halvix-no-sound-server", 1);
  EventLoop loop;
  auto sockets = std::make_shared<FakeWebSocketConnector>(loop);
  auto bridge = HostRealtimeVoiceBridge::create(loop, {.sockets = sockets});
  RemotePeer phone(weriftPeerCommand());
  const Json offer =
      phone.request({{"op", "offer"}, {"audio", true}, {"channels", Json::array({"oai-events"})}});
  const Json early = phone.request({{"op", "candidates"}});
  for (const Json& c : early["candidates"]) {
    bridge->addRemoteCandidate({c["candidate"].get<std::string>(), c.value("sdpMLineIndex", 0),
                                c.contains("sdpMid") && c["sdpMid"].is_string()
                                    ? std::optional(c["sdpMid"].get<std::string>())
                                    : std::nullopt});
  }

  std::vector<StudioVoiceEvent> events;
  bool started = false;
  std::exception_ptr failure;
  spawn(loop, "start", [&]() -> Task<void> {
    try {
      Task<void> starting = bridge->start(
          offer["sdp"].get<std::string>(), {},
          {ThirdPartyVoicePreset::openAI, "wss://api.example/v1/realtime", "m", "", "k"}, {}, nullptr,
          [&events](StudioVoiceEvent e) { return record(&events, std::move(e)); });
      co_await std::move(starting);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    started = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return started; }));
  ASSERT_FALSE(failure);
  ASSERT_FALSE(events.empty());
  const auto* answer = std::get_if<StudioVoiceEvent::Answer>(&events.front().value);
  ASSERT_NE(answer, nullptr);
  EXPECT_NE(answer->sdp.find("m=audio"), std::string::npos);
  EXPECT_NE(answer->sdp.find("msid:project-call-host host-voice"), std::string::npos);
  phone.request({{"op", "remote"}, {"type", "answer"}, {"sdp", answer->sdp}});

  // The bridge's candidates go to the phone as they come.
  std::size_t handed = 0;
  std::string state;
  ASSERT_TRUE(loop.runUntil([&] {
    Json add = Json::array();
    for (; handed < events.size(); ++handed) {
      if (const auto* c = std::get_if<StudioVoiceEvent::IceCandidate>(&events[handed].value)) {
        add.push_back({{"candidate", c->candidate.sdp},
                       {"sdpMLineIndex", c->candidate.sdpMLineIndex},
                       {"sdpMid", c->candidate.sdpMid.value_or("0")}});
      }
    }
    state = phone.request({{"op", "candidates"}, {"add", add}})["connectionState"].get<std::string>();
    return state == "connected" && bridge->eventsChannel() != nullptr;
  }, Seconds(30)));
  EXPECT_EQ(bridge->eventsChannel()->label(), "oai-events");
  bridge->stop();
  EXPECT_FALSE(bridge->hasPeer());
}

}  // namespace
}  // namespace hx::test
