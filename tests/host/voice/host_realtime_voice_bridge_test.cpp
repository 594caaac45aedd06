// The voice bridge on the loopback engine and fake sockets, in virtual time:
// the phone's side (answer, candidates, channel, ICE states, stop) and the
// provider session's rules (headers, readiness, audio, text, reconnects).

#include "host/voice/host_realtime_voice_bridge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/platform_file_error.h"
#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/media/desktop_udp_policy.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"

namespace hx {
namespace {

using test::FakeConnection;
using test::FakePeerConnection;

constexpr const char* kUdpHost = "candidate:1 1 UDP 2122260223 192.168.1.2 50000 typ host";
constexpr const char* kUdpHost2 = "candidate:4 1 UDP 2122260222 192.168.1.2 50002 typ host";
constexpr const char* kUdpHost3 = "candidate:5 1 UDP 2122260221 192.168.1.2 50004 typ host";
constexpr const char* kTcp = "candidate:2 1 TCP 1518280447 192.168.1.2 9 typ host tcptype active";
constexpr const char* kRelay =
    "candidate:3 1 UDP 41885439 203.0.113.5 3478 typ relay raddr 0.0.0.0 rport 0";

// The phone's offer, with a TCP candidate the policy keeps out.
const std::string kOffer = std::string("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=") + kUdpHost +
                           "\r\na=" + kTcp + "\r\n";

Task<void> record(std::vector<StudioVoiceEvent>* events, StudioVoiceEvent event) {
  events->push_back(std::move(event));
  co_return;
}

template <class Case>
std::size_t count(const std::vector<StudioVoiceEvent>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
    return std::holds_alternative<Case>(e.value);
  }));
}

// The engine's side of the bridge's device: runs its ticks at once and
// plays silence.
class EngineAudio final : public webrtc::AudioDeviceDelegate {
 public:
  void dispatchAsync(std::function<void()> work) override { work(); }
  void getPlayoutData(webrtc::PlayoutAudioBlock&) override {}
  void deliverRecordedData(const webrtc::RecordedAudioBlock&) override {}
};

class HostRealtimeVoiceBridgeTest : public ::testing::Test {
 protected:
  HostRealtimeVoiceBridgeTest() { remake(); }

  // A new bridge on the same engine and sockets.
  void remake() {
    bridge = HostRealtimeVoiceBridge::create(
        loop, {.makeFactory = [this](std::shared_ptr<webrtc::AudioDevice> device) {
                 factory->audioDevice = std::move(device);
                 return factory;
               },
               .sockets = sockets,
               .deviceTimerLoop = &loop});
  }

  static HostThirdPartyVoiceRuntimeConfig openAI() {
    return {ThirdPartyVoicePreset::openAI, "https://api.example/v1/realtime", "m1", "", "sk-secret"};
  }
  static HostThirdPartyVoiceRuntimeConfig gemini(std::string model = "gemini-3.1-flash-live-preview") {
    return {ThirdPartyVoicePreset::geminiLive, "wss://g.example/ws", std::move(model), "", "gk"};
  }

  // Starts the bridge; the outcome is kept in `failure` (none: started).
  void start(HostThirdPartyVoiceRuntimeConfig config = openAI(), std::string offer = kOffer) {
    started = false;
    spawn(loop, "start", [this, config, offer]() -> Task<void> {
      try {
        Task<void> starting =
            bridge->start(offer, {}, config, {}, nullptr,
                          [this](StudioVoiceEvent e) { return record(&events, std::move(e)); });
        co_await std::move(starting);
      } catch (const std::exception& e) {
        failure = std::current_exception();
      }
      started = true;
    });
    loop.runUntilIdle();
  }

  FakePeerConnection& peer() { return *factory->connections.back(); }
  FakeConnection& socket() { return sockets->last(); }

  ManualEventLoop loop;
  std::shared_ptr<test::FakePeerConnectionFactory> factory =
      std::make_shared<test::FakePeerConnectionFactory>(loop);
  std::shared_ptr<test::FakeWebSocketConnector> sockets =
      std::make_shared<test::FakeWebSocketConnector>(loop);
  std::shared_ptr<HostRealtimeVoiceBridge> bridge;
  std::vector<StudioVoiceEvent> events;
  bool started = false;
  std::exception_ptr failure;
};

TEST_F(HostRealtimeVoiceBridgeTest, TheAnswerCarriesOneAudioTrackAndTheEngineGetsTheFilteredOffer) {
  start();
  ASSERT_TRUE(started);
  ASSERT_FALSE(failure);
  ASSERT_EQ(factory->connections.size(), 1u);
  EXPECT_NE(factory->audioDevice, nullptr);
  EXPECT_EQ(peer().audioTracks,
            (std::vector<FakePeerConnection::AudioTrack>{{"host-voice", {"project-call-host"}}}));
  EXPECT_EQ(peer().configuration().continualGatheringPolicy,
            webrtc::ContinualGatheringPolicy::gatherContinually);
  ASSERT_EQ(peer().remoteDescriptionsSet.size(), 1u);
  EXPECT_EQ(peer().remoteDescriptionsSet[0].sdp, DesktopUDPPolicy::filteringSDP(kOffer));
  EXPECT_EQ(peer().remoteDescriptionsSet[0].sdp.find("TCP"), std::string::npos);
  ASSERT_EQ(peer().localDescriptionsSet.size(), 1u);
  ASSERT_EQ(count<StudioVoiceEvent::Answer>(events), 1u);
  EXPECT_EQ(std::get<StudioVoiceEvent::Answer>(events[0].value).sdp,
            peer().localDescriptionsSet[0].sdp);
  EXPECT_EQ(bridge->audioDevice().uplinkSampleRate(), 24000);
}

TEST_F(HostRealtimeVoiceBridgeTest, RemoteCandidatesWaitForTheOfferInOrderAndRefusedOnesNeverArrive) {
  for (const char* sdp : {kUdpHost, kTcp, kRelay, kUdpHost2})
    bridge->addRemoteCandidate({sdp, 0, std::string("0")});
  // The offer's completion is held, so the start waits with the queue full.
  factory->holdRemoteDescriptions = true;
  start();
  EXPECT_FALSE(started);
  EXPECT_EQ(peer().answers, 0);
  peer().completeRemoteDescriptions();
  loop.runUntilIdle();
  EXPECT_TRUE(started);
  bridge->addRemoteCandidate({kUdpHost3, 0, std::string("0")});
  bridge->addRemoteCandidate({kTcp, 0, std::string("0")});
  std::vector<std::string> added;
  for (const auto& c : peer().candidatesAdded) added.push_back(c.sdp);
  EXPECT_EQ(added, (std::vector<std::string>{kUdpHost, kUdpHost2, kUdpHost3}));
  EXPECT_EQ(peer().candidatesAdded[0].mid, std::optional<std::string>("0"));
}

TEST_F(HostRealtimeVoiceBridgeTest, LocalCandidatesOfTheWrongKindNeverReachTheOwner) {
  start();
  for (const char* sdp : {kTcp, kRelay, kUdpHost}) peer().emitIceCandidate({sdp, "0", 0});
  loop.runUntilIdle();
  ASSERT_EQ(count<StudioVoiceEvent::IceCandidate>(events), 1u);
  const auto& candidate = std::get<StudioVoiceEvent::IceCandidate>(events.back().value).candidate;
  EXPECT_EQ(candidate, (VoiceICECandidatePayload{kUdpHost, 0, std::string("0")}));
}

TEST_F(HostRealtimeVoiceBridgeTest, OnlyTheExactEventsChannelIsAdoptedAndTheLatestWins) {
  start();
  peer().openChannelFromPeer("oai-eventsX");
  peer().openChannelFromPeer("OAI-events");
  loop.runUntilIdle();
  EXPECT_EQ(bridge->eventsChannel(), nullptr);
  auto first = peer().openChannelFromPeer("oai-events");
  loop.runUntilIdle();
  EXPECT_EQ(bridge->eventsChannel(), first);
  auto second = peer().openChannelFromPeer("oai-events");
  loop.runUntilIdle();
  EXPECT_EQ(bridge->eventsChannel(), second);
  EXPECT_FALSE(first->closeCalled);
}

TEST_F(HostRealtimeVoiceBridgeTest, FailedAndClosedIceStatesReportClosedEachTime) {
  start();
  for (auto state : {webrtc::IceConnectionState::checking, webrtc::IceConnectionState::disconnected,
                     webrtc::IceConnectionState::failed, webrtc::IceConnectionState::closed})
    peer().setIceConnectionState(state);
  loop.runUntilIdle();
  EXPECT_EQ(count<StudioVoiceEvent::Closed>(events), 2u);
}

TEST_F(HostRealtimeVoiceBridgeTest, StopReleasesEverythingOnceAndAStartAfterItIsCancelled) {
  start();
  auto channel = peer().openChannelFromPeer("oai-events");
  loop.runUntilIdle();
  bridge->audioDevice().startPlayout();
  EXPECT_GT(loop.pendingTimers(), 0u);
  bridge->stop();
  bridge->stop();
  EXPECT_TRUE(peer().closed);
  EXPECT_TRUE(channel->closeCalled);
  EXPECT_EQ(socket().closeCode, std::optional<std::uint16_t>(1000));
  EXPECT_FALSE(bridge->hasPeer());
  EXPECT_FALSE(bridge->provider().hasSocket());
  EXPECT_EQ(bridge->audioDevice().onUplinkPCM24k(), nullptr);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  // Nothing reports after stop.
  const std::size_t before = events.size();
  bridge->addRemoteCandidate({kUdpHost2, 0, std::nullopt});
  EXPECT_EQ(peer().candidatesAdded.size(), 0u);
  EXPECT_EQ(events.size(), before);

  start();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
  EXPECT_EQ(factory->connections.size(), 1u);
}

TEST_F(HostRealtimeVoiceBridgeTest, StartFailsForARefusedAddressOrWithoutAPeerConnection) {
  struct Case {
    std::string name;
    bool noPeer;
    std::string endpoint;
    PlatformFileError::Code code;
  };
  const Case cases[] = {
      {"no peer connection", true, "wss://api.example/rt", PlatformFileError::Code::featureUnsupported},
      {"plain ws", false, "ws://api.example/rt", PlatformFileError::Code::noSuchFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remake();
    factory->failNextCreation = c.noPeer;
    failure = nullptr;
    HostThirdPartyVoiceRuntimeConfig config = openAI();
    config.endpointURL = c.endpoint;
    start(config);
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const PlatformFileError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
    bridge->stop();
    EXPECT_FALSE(bridge->hasPeer());
    EXPECT_FALSE(bridge->provider().hasSocket());
  }
  EXPECT_TRUE(sockets->connections().empty());
}

TEST_F(HostRealtimeVoiceBridgeTest, HeadersFollowTheServicesFamily) {
  struct Case {
    HostThirdPartyVoiceRuntimeConfig config;
    net::WebSocketHeaders headers;
    std::string url;
  };
  const Case cases[] = {
      {openAI(),
       {{"Authorization", "Bearer sk-secret"}, {"OpenAI-Beta", "realtime=v1"}},
       "wss://api.example/v1/realtime?model=m1"},
      {{ThirdPartyVoicePreset::custom, "wss://dashscope-intl.example/rt", "qwen", "", " k "},
       {{"Authorization", "Bearer  k "}},
       "wss://dashscope-intl.example/rt?model=qwen"},
      {gemini(), {}, "wss://g.example/ws?key=gk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    remake();
    start(c.config);
    ASSERT_FALSE(failure);
    EXPECT_EQ(socket().url, c.url);
    EXPECT_EQ(socket().headers, c.headers);
    ASSERT_EQ(socket().sent.size(), 1u);
    EXPECT_TRUE(socket().sentAsText[0]);
    bridge->stop();
  }
}

TEST_F(HostRealtimeVoiceBridgeTest, AudioAndTextWaitForTheServiceToTakeTheSession) {
  start();
  auto engine = std::make_shared<EngineAudio>();
  bridge->audioDevice().initializeWithDelegate(engine);
  bridge->audioDevice().startPlayout();
  loop.advance(Seconds(0.04));
  EXPECT_FALSE(bridge->sendUserText("hi"));
  EXPECT_EQ(socket().sent.size(), 1u);  // the session configuration only
  EXPECT_EQ(socket().sentJson(0)["type"], "session.update");

  socket().deliver(Json{{"type", "session.updated"}});
  socket().deliver(Json{{"type", "session.updated"}});
  loop.runUntilIdle();
  EXPECT_EQ(count<StudioVoiceEvent::Ready>(events), 1u);
  loop.advance(Seconds(0.04));
  const auto appended = socket().sentOfType("input_audio_buffer.append");
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(base64Decode(appended[0]["audio"].get<std::string>())->size(), 1920u);

  EXPECT_FALSE(bridge->sendUserText(" \n\t "));
  const std::size_t before = socket().sent.size();
  EXPECT_TRUE(bridge->sendUserText("  hi \n"));
  ASSERT_EQ(socket().sent.size(), before + 2);
  EXPECT_EQ(socket().sentJson(before)["item"]["content"][0]["text"], "[USER] hi");
  EXPECT_EQ(socket().sentJson(before + 1)["type"], "response.create");
}

TEST_F(HostRealtimeVoiceBridgeTest, GeminiSendsSixteenKilohertzAudioAndOneTextTurn) {
  start(gemini());
  auto engine = std::make_shared<EngineAudio>();
  bridge->audioDevice().initializeWithDelegate(engine);
  bridge->audioDevice().startPlayout();
  EXPECT_EQ(bridge->audioDevice().uplinkSampleRate(), 16000);
  socket().deliver(Json{{"setupComplete", Json::object()}});
  loop.advance(Seconds(0.04));
  const Json audio = socket().sentJson(1);
  EXPECT_EQ(audio["realtimeInput"]["audio"]["mimeType"], "audio/pcm;rate=16000");
  EXPECT_EQ(base64Decode(audio["realtimeInput"]["audio"]["data"].get<std::string>())->size(), 1280u);
  EXPECT_TRUE(bridge->sendUserText("hi"));
  EXPECT_EQ(socket().sentJson(socket().sent.size() - 1)["clientContent"]["turns"][0]["parts"][0]["text"],
            "[USER] hi");
}

TEST_F(HostRealtimeVoiceBridgeTest, GeminiRetriesOnceWithTheOtherModelBeforeReadiness) {
  struct Case {
    std::string model;
    std::string fallback;
  };
  for (const Case& c : {Case{"models/gemini-3.1-flash-live-preview",
                             "models/gemini-2.5-flash-native-audio-preview-12-2025"},
                        Case{"gemini-2.5-flash-native-audio-preview-12-2025",
                             "models/gemini-3.1-flash-live-preview"}}) {
    SCOPED_TRACE(c.model);
    events.clear();
    remake();
    start(gemini(c.model));
    const std::size_t first = sockets->connections().size();
    socket().end("connection lost");
    loop.runUntilIdle();
    ASSERT_EQ(sockets->connections().size(), first + 1);
    EXPECT_EQ(socket().sentJson(0)["setup"]["model"], c.fallback);
    EXPECT_EQ(count<StudioVoiceEvent::Failed>(events), 0u);
    socket().end("connection lost");
    loop.runUntilIdle();
    EXPECT_EQ(sockets->connections().size(), first + 1);
    ASSERT_EQ(count<StudioVoiceEvent::Failed>(events), 1u);
    EXPECT_EQ(std::get<StudioVoiceEvent::Failed>(events.back().value).text, "Voice connection lost.");
    bridge->stop();
  }
}

TEST_F(HostRealtimeVoiceBridgeTest, LossesOfOtherSessionsAreReportedAtOnceOrNotAtAll) {
  // OpenAI-style: no retry.
  start();
  socket().end();
  loop.runUntilIdle();
  EXPECT_EQ(sockets->connections().size(), 1u);
  EXPECT_EQ(count<StudioVoiceEvent::Failed>(events), 1u);

  // Gemini after readiness: lost at once.
  events.clear();
  remake();
  start(gemini());
  socket().deliver(Json{{"setupComplete", Json::object()}});
  loop.runUntilIdle();
  socket().end();
  loop.runUntilIdle();
  EXPECT_EQ(sockets->connections().size(), 2u);
  EXPECT_EQ(count<StudioVoiceEvent::Failed>(events), 1u);

  // After stop: nothing.
  events.clear();
  remake();
  start(gemini());
  FakeConnection& current = socket();
  bridge->stop();
  current.end();
  loop.runUntilIdle();
  EXPECT_EQ(sockets->connections().size(), 3u);
  EXPECT_TRUE(events.size() == 1 && count<StudioVoiceEvent::Answer>(events) == 1);
}

}  // namespace
}  // namespace hx
