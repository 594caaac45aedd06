#include "common/desktop/rtc_session.h"

#include <gtest/gtest.h>

#include "common/video/desktop_hevc.h"
#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "core/media/desktop_udp_policy.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

using test::FakeDataChannel;
using test::FakePeerConnection;
using webrtc::DataChannelState;
using webrtc::PeerConnectionState;

constexpr std::size_t kLimit = 49152;

// A status message whose data-channel text is exactly `size` bytes.
SessionMessage statusOfSize(std::size_t size) {
  const std::size_t overhead = SessionMessage(SessionMessage::Status{""}).dataChannelText().size();
  return SessionMessage::Status{std::string(size - overhead, 'a')};
}

// The message's JSON text, also where it is too large to send.
Bytes wireBytes(const SessionMessage& message) {
  const std::string text = message.toJson().dump();
  return Bytes(text.begin(), text.end());
}

const Uuid kSession = Uuid::random();

InputPacket packet(InputEvent event, std::uint64_t sequence = 1) {
  InputPacket p;
  p.sessionID = kSession;
  p.sequence = sequence;
  p.event = std::move(event);
  return p;
}

InputEvent scroll(double dy, std::int64_t phase = 2) {
  return InputEvent::Scroll{0, dy, phase, std::nullopt, std::nullopt};
}

SessionMessage decoded(const FakeDataChannel::Sent& sent) {
  return SessionMessage::fromDataChannel(
      std::string_view(reinterpret_cast<const char*>(sent.data.data()), sent.data.size()));
}

class RTCSessionTest : public ::testing::Test {
 protected:
  ManualEventLoop loop;
  std::shared_ptr<test::FakePeerConnectionFactory> factory =
      std::make_shared<test::FakePeerConnectionFactory>(loop);
  std::shared_ptr<DesktopCodecFailureRelay> codec = DesktopCodecFailureRelay::create(loop, true);
  bool hevcAvailable = true;
  std::shared_ptr<RTCSession> session;
  std::shared_ptr<FakePeerConnection> pc;

  std::vector<SignalMessage> signals;
  std::vector<SessionMessage> messages;
  std::vector<std::string> errors;
  std::vector<PeerConnectionState> states;
  int channelsReady = 0;
  int refreshes = 0;

  void make(bool interactive = false, bool isHost = true) {
    RTCSession::Options options;
    options.isHost = isHost;
    options.interactiveV2 = interactive;
    options.preferredCodec = "H265";
    RTCSession::Dependencies dependencies;
    dependencies.factory = factory;
    dependencies.codecControl = codec;
    dependencies.encoders.hevcAvailable = [this] { return hevcAvailable; };
    dependencies.videoQueue = &loop;
    session = RTCSession::create(loop, options, dependencies);
    pc = factory->connections.back();
    session->onSignal = [this](const SignalMessage& m) { signals.push_back(m); };
    session->onMessage = [this](const SessionMessage& m) { messages.push_back(m); };
    session->onError = [this](const std::string& e) { errors.push_back(e); };
    session->onState = [this](PeerConnectionState s) { states.push_back(s); };
    session->onChannelsReady = [this] { ++channelsReady; };
    session->onVideoRefresh = [this] { ++refreshes; };
  }
  FakeDataChannel& channel(const std::string& label) { return *pc->channel(label); }
  void open(const std::string& label) {
    channel(label).setState(DataChannelState::open);
    loop.runUntilIdle();
  }
  void openAll() {
    for (const auto& c : pc->channels) c->setState(DataChannelState::open);
    loop.runUntilIdle();
  }
  std::vector<SessionMessage> sentOn(const std::string& label) {
    std::vector<SessionMessage> out;
    for (const auto& sent : channel(label).sent) out.push_back(decoded(sent));
    return out;
  }
  std::size_t offersMade() const {
    std::size_t n = 0;
    for (const auto& s : signals) {
      if (const auto* sdp = s.get<SignalMessage::Sdp>(); sdp && sdp->type == "offer") ++n;
    }
    return n;
  }
};

// --- construction and channels (6.101) ---------------------------------------

TEST_F(RTCSessionTest, HostEndMakesItsTrackAndChannelsWithTheirOptions) {
  make(true);
  const auto& configuration = pc->configuration();
  EXPECT_EQ(configuration.bundlePolicy, webrtc::BundlePolicy::maxBundle);
  EXPECT_EQ(configuration.continualGatheringPolicy,
            webrtc::ContinualGatheringPolicy::gatherContinually);
  EXPECT_EQ(configuration.iceCandidatePoolSize, 1);
  ASSERT_EQ(pc->bitratesSet.size(), 1u);
  EXPECT_EQ(pc->bitratesSet[0], (webrtc::BitrateSettings{300000, 1000000, std::nullopt}));
  ASSERT_EQ(pc->senders.size(), 1u);
  EXPECT_EQ(pc->senders[0]->init().trackId, "desktop");
  EXPECT_EQ(pc->senders[0]->init().streamIds, std::vector<std::string>{"desktop"});
  ASSERT_EQ(pc->channels.size(), 3u);
  EXPECT_EQ(channel("control-v1").init().ordered, true);
  EXPECT_EQ(channel("control-v1").init().maxRetransmits, std::nullopt);
  EXPECT_EQ(channel("pointer-v2").init().ordered, false);
  EXPECT_EQ(channel("pointer-v2").init().maxRetransmits, 0);
  EXPECT_EQ(channel("bulk-v2").init().ordered, true);
  for (const auto& c : pc->channels)
    EXPECT_EQ(c->delivery(), webrtc::MessageDelivery::receivingThread);
}

TEST_F(RTCSessionTest, WithoutInteractiveChannelsThereAreTwoAndReadinessNeedsBoth) {
  make(false);
  ASSERT_EQ(pc->channels.size(), 2u);
  ASSERT_TRUE(pc->channel("pointer-v1"));
  open("control-v1");
  EXPECT_EQ(channelsReady, 0);
  open("pointer-v1");
  EXPECT_EQ(channelsReady, 1);
  // A later change while all stay open reports readiness again.
  channel("control-v1").setBufferedAmount(0);
  channel("control-v1").setState(DataChannelState::open);
  loop.runUntilIdle();
  EXPECT_EQ(channelsReady, 2);
}

TEST_F(RTCSessionTest, ViewerEndAdoptsTheHostsChannelsByLabelAndClosesOthers) {
  struct Case {
    bool interactive;
    std::vector<std::string> kept;
    std::vector<std::string> closed;
  };
  for (const Case& c :
       {Case{false, {"control-v1", "pointer-v1"}, {"pointer-v2", "bulk-v2", "hx-other"}},
        Case{true, {"control-v1", "pointer-v2", "bulk-v2"}, {"pointer-v1"}}}) {
    make(c.interactive, false);
    EXPECT_TRUE(pc->channels.empty());
    EXPECT_TRUE(pc->senders.empty());
    for (const auto& label : c.kept) pc->openChannelFromPeer(label);
    for (const auto& label : c.closed) pc->openChannelFromPeer(label);
    loop.runUntilIdle();
    for (const auto& label : c.closed) EXPECT_TRUE(channel(label).closeCalled) << label;
    for (const auto& label : c.kept) EXPECT_FALSE(channel(label).closeCalled) << label;
    EXPECT_GE(channelsReady, 1) << c.interactive;
    channelsReady = 0;
    session->close();
  }
}

TEST_F(RTCSessionTest, AClosedChannelCallsOnControlClosedOrReportsReconnecting) {
  make();
  openAll();
  channel("pointer-v1").setState(DataChannelState::closed);
  loop.runUntilIdle();
  EXPECT_EQ(errors, std::vector<std::string>{"Reconnecting\u2026"});
  int closedCalls = 0;
  session->onControlClosed = [&] { ++closedCalls; };
  channel("control-v1").setState(DataChannelState::closed);
  loop.runUntilIdle();
  EXPECT_EQ(closedCalls, 1);
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(RTCSessionTest, ACodecFailureIsReportedOncePerSession) {
  make();
  int failures = 0;
  session->onCodecFailure = [&] { ++failures; };
  codec->reportFailure();
  codec->reportFailure();
  loop.runUntilIdle();
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(session->codecFailed());
}

TEST_F(RTCSessionTest, AfterCloseNoLateEventCallsBack) {
  make();
  openAll();
  session->close();
  EXPECT_TRUE(pc->closed);
  EXPECT_TRUE(channel("control-v1").closeCalled);
  pc->emitIceCandidate({"candidate:1 1 UDP 2122260223 192.0.2.1 5000 typ host", "0", 0});
  channel("control-v1").receive(wireBytes(statusOfSize(100)));
  session->send(SessionMessage::Heartbeat{});
  session->makeOffer(false);
  bool statistics = false;
  session->collectStatistics([&](SessionStatistics) { statistics = true; });
  loop.runUntilIdle();
  EXPECT_TRUE(signals.empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(statistics);
  EXPECT_FALSE(session->applyICEServers({}));
}

// --- negotiation and ICE (6.102) ---------------------------------------------

TEST_F(RTCSessionTest, AnOfferIsSentOnceItsLocalDescriptionIsSet) {
  make();
  session->makeOffer(false);
  loop.runUntilIdle();
  ASSERT_EQ(pc->offers.size(), 1u);
  EXPECT_FALSE(pc->offers[0].iceRestart);
  ASSERT_EQ(offersMade(), 1u);
  EXPECT_EQ(pc->localDescriptionsSet.size(), 1u);
  EXPECT_EQ(signals[0].get<SignalMessage::Sdp>()->value, pc->localDescriptionsSet[0].sdp);
}

TEST_F(RTCSessionTest, APlainOfferInFlightDropsTheNextButARestartWaitsForStable) {
  make();
  session->makeOffer(false);
  session->makeOffer(false);  // dropped: one in flight
  session->makeOffer(true);   // owed
  loop.runUntilIdle();
  ASSERT_EQ(pc->offers.size(), 1u);
  // The answer makes the signalling stable again: the owed restart goes out.
  session->setRemoteDescription("answer", "v=0\r\n");
  loop.runUntilIdle();
  ASSERT_EQ(pc->offers.size(), 2u);
  EXPECT_TRUE(pc->offers[1].iceRestart);
}

TEST_F(RTCSessionTest, ARestartOwedWhileSignallingIsAwayGoesOutWhenItReturns) {
  make();
  session->setSignalingAvailable(false);
  session->makeOffer(true);
  loop.runUntilIdle();
  EXPECT_TRUE(pc->offers.empty());
  session->setSignalingAvailable(true);
  loop.runUntilIdle();
  ASSERT_EQ(pc->offers.size(), 1u);
  EXPECT_TRUE(pc->offers[0].iceRestart);
}

TEST_F(RTCSessionTest, TheViewerEndMakesNoOffer) {
  make(false, false);
  session->makeOffer(true);
  loop.runUntilIdle();
  EXPECT_TRUE(pc->offers.empty());
}

TEST_F(RTCSessionTest, RemoteDescriptionsAreRefusedFrom128000Bytes) {
  make();
  const std::string header = "v=0\r\n";
  const auto sized = [&](std::size_t size) {
    return header + std::string(size - header.size() - 2, 'x') + "\r\n";
  };
  session->setRemoteDescription("answer", sized(128000));
  loop.runUntilIdle();
  EXPECT_EQ(errors, std::vector<std::string>{"Media error."});
  EXPECT_TRUE(pc->remoteDescriptionsSet.empty());
  session->setRemoteDescription("answer", sized(127999));
  session->setRemoteDescription("pranswer", sized(100));
  loop.runUntilIdle();
  EXPECT_EQ(pc->remoteDescriptionsSet.size(), 1u);
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(RTCSessionTest, RemoteDescriptionsPassTheUdpFilter) {
  make();
  session->setRemoteDescription(
      "answer",
      "v=0\r\na=candidate:1 1 tcp 1518280447 192.0.2.1 9 typ host tcptype passive\r\n"
      "a=candidate:2 1 udp 2122260223 192.0.2.1 5000 typ host\r\n");
  loop.runUntilIdle();
  ASSERT_EQ(pc->remoteDescriptionsSet.size(), 1u);
  EXPECT_EQ(pc->remoteDescriptionsSet[0].sdp.find("tcp"), std::string::npos);
  EXPECT_NE(pc->remoteDescriptionsSet[0].sdp.find("udp 2122260223"), std::string::npos);
}

TEST_F(RTCSessionTest, ExactlyOneAnswerPerRemoteOfferAndNoneForAnAnswer) {
  make();
  session->setRemoteDescription("offer", "v=0\r\n");
  loop.runUntilIdle();
  session->setRemoteDescription("answer", "v=0\r\n");
  loop.runUntilIdle();
  EXPECT_EQ(pc->answers, 1);
  std::size_t answers = 0;
  for (const auto& s : signals) {
    if (const auto* sdp = s.get<SignalMessage::Sdp>(); sdp && sdp->type == "answer") ++answers;
  }
  EXPECT_EQ(answers, 1u);
}

TEST_F(RTCSessionTest, OnlyTheNewestRemoteDescriptionDrainsQueuedCandidates) {
  make();
  const std::string candidate = "candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host";
  session->addRemoteCandidate(candidate, "0", 0);
  pc->holdRemoteDescriptions = true;
  session->setRemoteDescription("offer", "v=0\r\ns=first\r\n");
  session->setRemoteDescription("offer", "v=0\r\ns=second\r\n");
  pc->completeRemoteDescriptions();
  loop.runUntilIdle();
  ASSERT_EQ(pc->candidatesAdded.size(), 1u);
  EXPECT_EQ(pc->candidatesAdded[0].sdp, candidate);
  EXPECT_EQ(pc->answers, 1);
}

TEST_F(RTCSessionTest, RemoteCandidatesAreFilteredSizedAndQueuedUpTo128) {
  make();
  const std::string host = "candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host";
  std::string oversized = host + " generation 0 " + std::string(8192, 'x');
  oversized.resize(8192);
  session->addRemoteCandidate(oversized, "0", 0);
  session->addRemoteCandidate(
      "candidate:1 1 udp 41885439 203.0.113.5 3478 typ relay raddr 0.0.0.0 rport 0", "0", 0);
  for (int i = 0; i < 129; ++i) session->addRemoteCandidate(host, "0", 0);
  session->setRemoteDescription("answer", "v=0\r\n");
  loop.runUntilIdle();
  EXPECT_EQ(pc->candidatesAdded.size(), 128u);
  // With a remote description, candidates go straight in.
  session->addRemoteCandidate(host, std::nullopt, 1);
  EXPECT_EQ(pc->candidatesAdded.size(), 129u);
  EXPECT_EQ(pc->candidatesAdded.back().mlineIndex, 1);
}

TEST_F(RTCSessionTest, LocalCandidatesAreSignalledThroughTheUdpPolicy) {
  make();
  pc->emitIceCandidate(
      {"candidate:1 1 tcp 1518280447 192.0.2.1 9 typ host tcptype passive", "0", 0});
  pc->emitIceCandidate({"candidate:1 1 udp 2122260223 100.64.0.7 5000 typ host", "0", 0});
  loop.runUntilIdle();
  ASSERT_EQ(signals.size(), 1u);
  const auto* ice = signals[0].get<SignalMessage::Ice>();
  ASSERT_NE(ice, nullptr);
  EXPECT_EQ(ice->mid, "0");
  EXPECT_EQ(ice->sdp, DesktopUDPPolicy::prioritizingTailscaleCandidate(
                          "candidate:1 1 udp 2122260223 100.64.0.7 5000 typ host"));
}

TEST_F(RTCSessionTest, IceServersAreReducedToStunAndApplied) {
  make();
  pc->acceptConfiguration = true;
  EXPECT_TRUE(session->applyICEServers(
      {RelayICE{{"stun:a.example:3478", "turn:r.example"}, "u", "p", std::nullopt}}));
  ASSERT_EQ(pc->configurationsSet.size(), 1u);
  const auto& applied = pc->configurationsSet[0];
  ASSERT_EQ(applied.iceServers.size(), 1u);
  EXPECT_EQ(applied.iceServers[0].urls, std::vector<std::string>{"stun:a.example:3478"});
  EXPECT_EQ(applied.iceServers[0].username, std::nullopt);
  EXPECT_EQ(applied.tcpCandidatePolicy, webrtc::TcpCandidatePolicy::disabled);
  pc->acceptConfiguration = false;
  EXPECT_FALSE(session->applyICEServers({}));
}

class RecoveryTest : public RTCSessionTest {
 protected:
  void SetUp() override {
    make();
    session->makeOffer(false);
    loop.runUntilIdle();
    session->setRemoteDescription("answer", "v=0\r\n");
    loop.runUntilIdle();
    pc->offers.clear();
  }
  void state(PeerConnectionState s) {
    pc->setConnectionState(s);
    loop.runUntilIdle();
  }
  void after(double seconds) { loop.advance(Seconds(seconds)); }
};

TEST_F(RecoveryTest, ACallThatNeverConnectsRestartsAt12SecondsAndFailsAt24) {
  state(PeerConnectionState::connecting);
  EXPECT_EQ(states, std::vector<PeerConnectionState>{PeerConnectionState::connecting});
  after(11.9);
  EXPECT_TRUE(pc->offers.empty());
  after(0.1);
  ASSERT_EQ(pc->offers.size(), 1u);
  EXPECT_TRUE(pc->offers[0].iceRestart);
  session->setRemoteDescription("answer", "v=0\r\n");
  loop.runUntilIdle();
  after(11.9);
  EXPECT_EQ(states.back(), PeerConnectionState::connecting);
  after(0.1);
  EXPECT_EQ(states.back(), PeerConnectionState::failed);
}

TEST_F(RecoveryTest, FailedRestartsAtOnceAndGivesUpAfterSixSeconds) {
  state(PeerConnectionState::failed);
  // Reported as disconnected; the restart offer follows at once.
  EXPECT_EQ(states, std::vector<PeerConnectionState>{PeerConnectionState::disconnected});
  after(0);
  ASSERT_EQ(pc->offers.size(), 1u);
  EXPECT_TRUE(pc->offers[0].iceRestart);
  after(5.9);
  EXPECT_EQ(states.size(), 1u);
  after(0.1);
  EXPECT_EQ(states.back(), PeerConnectionState::failed);
}

TEST_F(RecoveryTest, DisconnectedWaitsThreeQuartersOfASecondAndConnectedEndsTheRecovery) {
  state(PeerConnectionState::disconnected);
  after(0.7);
  EXPECT_TRUE(pc->offers.empty());
  after(0.05);
  ASSERT_EQ(pc->offers.size(), 1u);
  state(PeerConnectionState::connected);
  after(30);
  EXPECT_EQ(states.back(), PeerConnectionState::connected);
}

TEST_F(RecoveryTest, ADisconnectWhileFirstConnectingStartsOverWithTheShortWait) {
  state(PeerConnectionState::connecting);
  after(5);
  state(PeerConnectionState::disconnected);
  after(0.75);
  ASSERT_EQ(pc->offers.size(), 1u);
}

TEST_F(RecoveryTest, WithoutSignallingTheOwnerIsNotToldOfTheFailure) {
  state(PeerConnectionState::failed);
  session->setSignalingAvailable(false);
  after(10);
  EXPECT_EQ(states, std::vector<PeerConnectionState>{PeerConnectionState::disconnected});
}

// --- outbound messages (6.103) -------------------------------------------------

TEST_F(RTCSessionTest, MessagesUpTo49152BytesAreSentAndLargerOnesDropped) {
  make();
  openAll();
  session->send(statusOfSize(kLimit));
  session->send(statusOfSize(kLimit + 1));
  session->send(statusOfSize(kLimit + 1), true);
  loop.runUntilIdle();
  ASSERT_EQ(channel("control-v1").sent.size(), 1u);
  EXPECT_EQ(channel("control-v1").sent[0].data.size(), kLimit);
  EXPECT_TRUE(channel("pointer-v1").sent.empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(RTCSessionTest, BeforeTheControlChannelOpensMessagesWaitWithinTheirLimits) {
  make();
  session->send(SessionMessage::Status{"gone"});
  session->send(SessionMessage::Heartbeat{});
  for (int i = 0; i < 3; ++i) {
    SessionStatistics statistics;
    statistics.roundTripMS = i;
    session->send(SessionMessage::Statistics{statistics});
  }
  for (int i = 0; i < 128; ++i) session->send(SessionMessage::RequestClipboard{});
  EXPECT_TRUE(errors.empty());
  session->send(SessionMessage::RequestClipboard{});
  EXPECT_EQ(errors, std::vector<std::string>{"Reconnecting\u2026"});
  open("control-v1");
  const auto sent = sentOn("control-v1");
  ASSERT_EQ(sent.size(), 129u);
  for (int i = 0; i < 128; ++i) EXPECT_NE(sent[i].get<SessionMessage::RequestClipboard>(), nullptr);
  ASSERT_NE(sent[128].get<SessionMessage::Statistics>(), nullptr);
  EXPECT_EQ(sent[128].get<SessionMessage::Statistics>()->statistics.roundTripMS, 2);
}

TEST_F(RTCSessionTest, BufferedAmountsGateEachKindAtItsThreshold) {
  struct Case {
    const char* name;
    std::uint64_t buffered;
    std::function<void(RTCSession&)> send;
    std::string label;
    bool sent;
  };
  CursorState cursor;
  const std::vector<Case> cases = {
      {"queued at 16383", 16383, [](RTCSession& s) { s.send(SessionMessage::RequestClipboard{}); },
       "control-v1", true},
      {"queued at 16384", 16384, [](RTCSession& s) { s.send(SessionMessage::RequestClipboard{}); },
       "control-v1", false},
      {"cursor at 16383", 16383,
       [cursor](RTCSession& s) { s.send(SessionMessage::Cursor{cursor}); }, "control-v1", true},
      {"cursor at 16384", 16384,
       [cursor](RTCSession& s) { s.send(SessionMessage::Cursor{cursor}); }, "control-v1", false},
      {"statistics at 4095", 4095, [](RTCSession& s) { s.send(SessionMessage::Statistics{}); },
       "control-v1", true},
      {"statistics at 4096", 4096, [](RTCSession& s) { s.send(SessionMessage::Statistics{}); },
       "control-v1", false},
      {"pointer at 1199", 1199,
       [cursor](RTCSession& s) { s.send(SessionMessage::CursorPosition{cursor}, true); },
       "pointer-v1", true},
      {"pointer at 1200", 1200,
       [cursor](RTCSession& s) { s.send(SessionMessage::CursorPosition{cursor}, true); },
       "pointer-v1", false},
  };
  for (const Case& c : cases) {
    make();
    openAll();
    channel(c.label).setBufferedAmount(c.buffered);
    loop.runUntilIdle();
    c.send(*session);
    EXPECT_EQ(channel(c.label).sent.size(), c.sent ? 1u : 0u) << c.name;
    session->close();
  }
}

TEST_F(RTCSessionTest, HeldMessagesGoOutWhenTheBufferDrains) {
  make();
  openAll();
  channel("control-v1").setBufferedAmount(20000);
  loop.runUntilIdle();
  session->send(SessionMessage::RequestClipboard{});
  session->send(SessionMessage::Statistics{});
  EXPECT_TRUE(channel("control-v1").sent.empty());
  channel("control-v1").setBufferedAmount(4096);
  loop.runUntilIdle();
  EXPECT_EQ(channel("control-v1").sent.size(), 1u);  // statistics wait for 4095
  channel("control-v1").setBufferedAmount(0);
  loop.runUntilIdle();
  EXPECT_EQ(channel("control-v1").sent.size(), 2u);
}

TEST_F(RTCSessionTest, ARefusedSendStaysFirstInItsQueue) {
  make();
  openAll();
  channel("control-v1").acceptSends = false;
  session->send(SessionMessage::Status{"one"});
  session->send(SessionMessage::Status{"two"});
  channel("control-v1").acceptSends = true;
  channel("control-v1").setBufferedAmount(0);
  loop.runUntilIdle();
  const auto sent = sentOn("control-v1");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].get<SessionMessage::Status>()->text, "one");
}

TEST_F(RTCSessionTest, ScrollChangesMergeWithin8MillisecondsWhileTheChannelIsBusy) {
  make();
  openAll();
  channel("control-v1").setBufferedAmount(1);
  loop.runUntilIdle();
  session->send(SessionMessage::Input{packet(scroll(1), 1)});
  loop.advance(Seconds(0.004));
  session->send(SessionMessage::Input{packet(scroll(2), 2)});
  loop.advance(Seconds(0.0039));
  EXPECT_TRUE(channel("control-v1").sent.empty());
  loop.advance(Seconds(0.0001));  // 8 ms after the first
  const auto sent = sentOn("control-v1");
  ASSERT_EQ(sent.size(), 1u);
  const auto& merged = sent[0].get<SessionMessage::Input>()->packet;
  EXPECT_EQ(merged.sequence, 2u);
  EXPECT_DOUBLE_EQ(merged.event.get<InputEvent::Scroll>()->dy, 3);
}

TEST_F(RTCSessionTest, AnotherInputSendsTheHeldScrollFirstAndAnIdleChannelHoldsNothing) {
  make();
  openAll();
  session->send(SessionMessage::Input{packet(scroll(1), 1)});
  EXPECT_EQ(channel("control-v1").sent.size(), 1u);  // idle: at once
  channel("control-v1").setBufferedAmount(1);
  loop.runUntilIdle();
  session->send(SessionMessage::Input{packet(scroll(1), 2)});
  session->send(SessionMessage::Input{packet(InputEvent::Key{}, 3)});
  const auto sent = sentOn("control-v1");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].get<SessionMessage::Input>()->packet.event.get<InputEvent::Scroll>(), nullptr);
  EXPECT_NE(sent[2].get<SessionMessage::Input>()->packet.event.get<InputEvent::Key>(), nullptr);
}

TEST_F(RTCSessionTest, InteractiveChannelsSplitTheCursorAndCarryBulkKinds) {
  make(true);
  openAll();
  CursorState state;
  session->send(SessionMessage::Cursor{state});
  EXPECT_TRUE(channel("bulk-v2").sent.empty());
  ASSERT_EQ(channel("pointer-v2").sent.size(), 1u);
  EXPECT_NE(decoded(channel("pointer-v2").sent[0]).get<SessionMessage::CursorPosition>(), nullptr);
  state.imagePNG = Bytes{1, 2, 3};
  session->send(SessionMessage::Cursor{state});
  ASSERT_EQ(channel("bulk-v2").sent.size(), 1u);
  EXPECT_NE(decoded(channel("bulk-v2").sent[0]).get<SessionMessage::Cursor>(), nullptr);
  EXPECT_FALSE(
      decoded(channel("pointer-v2").sent[1]).get<SessionMessage::CursorPosition>()->state.imagePNG);
  session->send(SessionMessage::Terminal{Uuid::random(), Bytes{65}});
  session->send(SessionMessage::Statistics{});
  EXPECT_EQ(channel("bulk-v2").sent.size(), 3u);
  EXPECT_TRUE(channel("control-v1").sent.empty());
}

TEST_F(RTCSessionTest, TheBulkQueueTakesUpTo8448MessagesAnd48MiB) {
  make(true);
  for (int i = 0; i < 8448; ++i) session->send(SessionMessage::Terminal{Uuid::random(), Bytes{65}});
  EXPECT_TRUE(errors.empty());
  session->send(SessionMessage::Terminal{Uuid::random(), Bytes{65}});
  EXPECT_EQ(errors.size(), 1u);

  make(true);
  // Terminal messages of 47 KiB fill the byte limit: the last that fits is
  // taken, the next is refused.
  const SessionMessage big = SessionMessage::Terminal{Uuid::random(), Bytes(35000, 7)};
  const std::size_t size = big.dataChannelText().size();
  const std::size_t fits = RTCSession::kMaxBulkBytes / size;
  errors.clear();
  for (std::size_t i = 0; i < fits; ++i) session->send(big);
  EXPECT_TRUE(errors.empty()) << fits;
  session->send(big);
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(RTCSessionTest, TheClipboardBarrierHoldsInputUntilTheAcknowledgement) {
  make(true);
  openAll();
  const ClipboardChunk chunk(Uuid::random(), 0, 1, Bytes{1});
  std::optional<std::size_t> sentWhenCompleted;
  session->sendClipboard({chunk}, [&] { sentWhenCompleted = channel("control-v1").sent.size(); });
  EXPECT_EQ(channel("bulk-v2").sent.size(), 1u);
  session->send(SessionMessage::Input{packet(InputEvent::Key{}, 1)});
  session->send(SessionMessage::Input{packet(InputEvent::Key{}, 2)});
  session->send(SessionMessage::Input{packet(InputEvent::Move{}, 3)},
                true);  // pointer input passes
  EXPECT_TRUE(channel("control-v1").sent.empty());
  EXPECT_EQ(channel("pointer-v2").sent.size(), 1u);
  session->acknowledgeClipboard(Uuid::random());  // another paste's id: nothing
  EXPECT_FALSE(sentWhenCompleted);
  // The held input goes out in order, then the completion runs.
  session->acknowledgeClipboard(chunk.id);
  EXPECT_EQ(sentWhenCompleted, 2u);
  const auto sent = sentOn("control-v1");
  EXPECT_EQ(sent[0].get<SessionMessage::Input>()->packet.sequence, 1u);
  EXPECT_EQ(sent[1].get<SessionMessage::Input>()->packet.sequence, 2u);
}

TEST_F(RTCSessionTest, AnUnacknowledgedPasteIsCancelledAfter15Or120Seconds) {
  for (const bool files : {false, true}) {
    make(true);
    openAll();
    int completions = 0;
    session->sendClipboard({ClipboardChunk(Uuid::random(), 0, 1, Bytes{1}, files)},
                           [&] { ++completions; });
    session->send(SessionMessage::Input{packet(InputEvent::Key{}, 1)});
    session->sendClipboard({ClipboardChunk(Uuid::random(), 0, 1, Bytes{1})}, nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{"Paste cancelled."});
    loop.advance(Seconds(files ? 119.9 : 14.9));
    EXPECT_EQ(errors.size(), 1u);
    loop.advance(Seconds(0.1));
    EXPECT_EQ(errors.size(), 2u) << files;
    EXPECT_EQ(completions, 0);
    // The input held behind it is lost.
    session->acknowledgeClipboard(Uuid::random());
    EXPECT_TRUE(channel("control-v1").sent.empty());
    errors.clear();
    session->close();
  }
}

TEST_F(RTCSessionTest, ResetInputDiscardsWaitingInputButKeepsTheRest) {
  make();
  session->send(SessionMessage::Input{packet(InputEvent::Key{}, 1)});
  session->send(SessionMessage::RequestClipboard{});
  session->resetInput(packet(InputEvent::ReleaseAll{}, 2));
  open("control-v1");
  const auto sent = sentOn("control-v1");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].get<SessionMessage::RequestClipboard>(), nullptr);
  EXPECT_NE(sent[1].get<SessionMessage::Input>()->packet.event.get<InputEvent::ReleaseAll>(),
            nullptr);
}

// --- inbound messages (6.104) ------------------------------------------------

TEST_F(RTCSessionTest, MessagesAbove49152BytesAreDroppedOnEveryChannel) {
  make();
  openAll();
  channel("control-v1").receive(wireBytes(statusOfSize(kLimit)));
  channel("control-v1").receive(wireBytes(statusOfSize(kLimit + 1)));
  channel("control-v1").receive(Bytes{'{', 'x'});
  loop.runUntilIdle();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(wireBytes(messages[0]).size(), kLimit);
}

TEST_F(RTCSessionTest, EachChannelAcceptsOnlyItsKinds) {
  struct Case {
    const char* name;
    bool interactive;
    bool isHost;
    std::string label;
    SessionMessage message;
    bool delivered;
  };
  CursorState cursor;
  const std::vector<Case> cases = {
      {"move on pointer", false, true, "pointer-v1",
       SessionMessage::Input{packet(InputEvent::Move{})}, true},
      {"button on pointer", false, true, "pointer-v1",
       SessionMessage::Input{packet(InputEvent::Button{})}, false},
      {"button on control", false, true, "control-v1",
       SessionMessage::Input{packet(InputEvent::Button{})}, true},
      {"cursor position at the host", true, true, "pointer-v2",
       SessionMessage::CursorPosition{cursor}, false},
      {"cursor position at the viewer", true, false, "pointer-v2",
       SessionMessage::CursorPosition{cursor}, true},
      {"status on bulk", true, true, "bulk-v2", SessionMessage::Status{"x"}, false},
      {"terminal on bulk", true, true, "bulk-v2",
       SessionMessage::Terminal{Uuid::random(), Bytes{1}}, true},
  };
  for (const Case& c : cases) {
    make(c.interactive, c.isHost);
    if (!c.isHost) pc->openChannelFromPeer(c.label);
    loop.runUntilIdle();
    messages.clear();
    channel(c.label).receive(wireBytes(c.message));
    loop.runUntilIdle();
    EXPECT_EQ(messages.size(), c.delivered ? 1u : 0u) << c.name;
    session->close();
  }
}

TEST_F(RTCSessionTest, ACursorPositionReachesTheViewerAsACursor) {
  make(true, false);
  pc->openChannelFromPeer("pointer-v2");
  loop.runUntilIdle();
  CursorState state;
  channel("pointer-v2").receive(wireBytes(SessionMessage::CursorPosition{state}));
  loop.runUntilIdle();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].get<SessionMessage::Cursor>(), nullptr);
}

TEST_F(RTCSessionTest, InputTakesTheFastPathAndTheOwnerStillLearnsOfIt) {
  make();
  openAll();
  std::vector<std::uint64_t> injected;
  session->setInputCallback([&](const InputPacket& p) { injected.push_back(p.sequence); });
  std::vector<RTCSession::InputActivity> activity;
  session->onInputActivity = [&](RTCSession::InputActivity a) { activity.push_back(a); };
  channel("pointer-v1").receive(wireBytes(SessionMessage::Input{packet(InputEvent::Move{}, 1)}));
  channel("pointer-v1").receive(wireBytes(SessionMessage::Input{packet(InputEvent::Move{}, 2)}));
  // Delivered at once, on the receiving thread, before the loop runs.
  EXPECT_EQ(injected, (std::vector<std::uint64_t>{1, 2}));
  loop.runUntilIdle();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].packets, 2);
  EXPECT_FALSE(activity[0].beyondPointerMoves);
  channel("control-v1").receive(wireBytes(SessionMessage::Input{packet(InputEvent::Key{}, 3)}));
  loop.runUntilIdle();
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_TRUE(activity[1].beyondPointerMoves);
  EXPECT_TRUE(messages.empty());

  // Without a callback input goes to onMessage; after close nothing arrives.
  session->setInputCallback(nullptr);
  channel("control-v1").receive(wireBytes(SessionMessage::Input{packet(InputEvent::Key{}, 4)}));
  loop.runUntilIdle();
  EXPECT_EQ(messages.size(), 1u);
  session->close();
  channel("control-v1").receive(wireBytes(SessionMessage::Input{packet(InputEvent::Key{}, 5)}));
  loop.runUntilIdle();
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(RTCSessionTest, RefreshRequestsAreHonouredAtMostEveryHalfSecondOnTheControlChannel) {
  make();
  openAll();
  const Bytes refresh = wireBytes(SessionMessage::RequestVideoRefresh{});
  channel("control-v1").receive(refresh);
  loop.runUntilIdle();
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(codec->takeRefresh());
  loop.advance(Seconds(0.4));
  channel("control-v1").receive(refresh);
  loop.runUntilIdle();
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(codec->takeRefresh());
  loop.advance(Seconds(0.1));
  channel("control-v1").receive(refresh);
  loop.runUntilIdle();
  EXPECT_EQ(refreshes, 2);
  EXPECT_TRUE(codec->takeRefresh());
  EXPECT_TRUE(messages.empty());
}

TEST_F(RTCSessionTest, AClipboardAcknowledgementLiftsTheBarrierAndIsNotPassedOn) {
  make(true);
  openAll();
  const ClipboardChunk chunk(Uuid::random(), 0, 1, Bytes{1});
  int completions = 0;
  session->sendClipboard({chunk}, [&] { ++completions; });
  channel("control-v1").receive(wireBytes(SessionMessage::ClipboardAcknowledged{chunk.id}));
  loop.runUntilIdle();
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(messages.empty());
}

// --- statistics and rate hold (6.106) ------------------------------------------

// One sample of a sending call on a clean path with room to spare: packets
// leave after 5 ms each, 50 Mbit/s are available.
std::vector<DesktopRTCStatistic> outboundReport(std::int64_t packetsSent, std::int64_t lost) {
  return {
      {"T1",
       "transport",
       {{"bytesSent", 1000}, {"bytesReceived", 50}, {"selectedCandidatePairId", "CP"}}},
      {"CP", "candidate-pair", {{"state", "succeeded"}, {"availableOutgoingBitrate", 50e6}}},
      {"OV",
       "outbound-rtp",
       {{"kind", "video"},
        {"transportId", "T1"},
        {"bytesSent", 900},
        {"framesEncoded", 30},
        {"packetsSent", packetsSent},
        {"totalPacketSendDelay", 0.005 * static_cast<double>(packetsSent)},
        {"remoteId", "RI"}}},
      {"RI", "remote-inbound-rtp", {{"kind", "video"}, {"localId", "OV"}, {"packetsLost", lost}}},
  };
}

TEST_F(RTCSessionTest, StatisticsCarryTheSessionsOwnFiguresAndPrefixedCounters) {
  make();
  const Uuid encoder = Uuid::random();
  codec->claimOwner(encoder);
  codec->markReady(encoder);
  // A frame captured 12.5 ms before it reaches the encoder.
  const std::int64_t nowNs =
      std::chrono::duration_cast<nanoseconds>(loop.now().time_since_epoch()).count();
  session->feedVideo(test::desktopPicture(64, 48, 0), nowNs - 12500000, std::nullopt);
  loop.runUntilIdle();
  pc->statistics = outboundReport(100, 0);
  std::optional<SessionStatistics> result;
  session->collectStatistics([&](SessionStatistics s) { result = std::move(s); });
  loop.runUntilIdle();
  ASSERT_TRUE(result && result->media && result->transportCounters);
  EXPECT_EQ(result->transportCounters->front().id, session->instanceID() + ":T1");
  EXPECT_EQ(result->media->captureToEncoderQueueMS, 12.5);
  ASSERT_TRUE(result->media->encoder);
  EXPECT_EQ(result->media->encoder->generation, 1);
  // Without a ready encoder the statistics carry no encoder figures.
  codec->releaseOwner(encoder);
  result.reset();
  session->collectStatistics([&](SessionStatistics s) { result = std::move(s); });
  loop.runUntilIdle();
  ASSERT_TRUE(result && result->media);
  EXPECT_FALSE(result->media->encoder);
}

TEST_F(RTCSessionTest, TheRateHoldRaisesTheFloorOnlyThroughChangedAnswers) {
  make();
  session->setVideoQuality(Quality::balanced, VideoFrameRate::standard, VideoCompression::hevc,
                           DesktopExperienceMode::automatic);
  ASSERT_EQ(session->appliedFloor(), 300000);
  auto& sender = *pc->senders[0];
  const int writesAfterQuality = sender.parameterWrites;
  EXPECT_EQ(sender.parameters().encodings[0].minBitrateBps, 300000);
  EXPECT_EQ(sender.parameters().degradationPreference, webrtc::DegradationPreference::disabled);
  EXPECT_EQ(sender.parameters().encodings[0].networkPriority, webrtc::NetworkPriority::high);
  // A clean network for long enough makes the hold step its floor up; the
  // same answer again changes nothing.
  std::int64_t sent = 1000;
  std::optional<std::int64_t> lastFloor = session->appliedFloor();
  int changes = 0;
  for (int second = 0; second < 60; ++second) {
    sent += 1000;
    pc->statistics = outboundReport(sent, 0);
    session->collectStatistics([](SessionStatistics) {});
    loop.advance(Seconds(1));
    if (session->appliedFloor() != lastFloor) {
      ++changes;
      lastFloor = session->appliedFloor();
    }
  }
  EXPECT_GT(changes, 0);
  EXPECT_EQ(sender.parameterWrites, writesAfterQuality + changes);
  EXPECT_EQ(sender.parameters().encodings[0].minBitrateBps, session->appliedFloor());
}

TEST_F(RTCSessionTest, EconomyLeavesTheSenderAloneDuringStatistics) {
  make();
  session->setVideoQuality(Quality::balanced, std::nullopt, VideoCompression::hevc,
                           DesktopExperienceMode::economy);
  auto& sender = *pc->senders[0];
  const int writes = sender.parameterWrites;
  EXPECT_EQ(sender.parameters().encodings[0].minBitrateBps, std::nullopt);
  EXPECT_EQ(sender.parameters().encodings[0].maxBitrateBps,
            bitrate(Quality::balanced, std::nullopt, VideoCompression::hevc));
  EXPECT_EQ(sender.parameters().degradationPreference,
            webrtc::DegradationPreference::maintainFramerate);
  EXPECT_EQ(pc->bitratesSet.back().minBitrateBps, 300000);
  for (int second = 0; second < 30; ++second) {
    pc->statistics = outboundReport(1000 + second * 1000, 0);
    session->collectStatistics([](SessionStatistics) {});
    loop.advance(Seconds(1));
  }
  EXPECT_EQ(sender.parameterWrites, writes);
}

// --- the video feed with the host's own encoder (6.105, 6.107) ----------------------

class RTCSessionVideoTest : public RTCSessionTest {
 protected:
  std::int64_t nowNs() const {
    return std::chrono::duration_cast<nanoseconds>(loop.now().time_since_epoch()).count();
  }
  void feed(int characters, std::optional<DesktopCaptureMetadata> metadata = std::nullopt) {
    session->feedVideo(test::typingPicture(160, 96, characters), nowNs(), metadata);
  }
};

TEST_F(RTCSessionVideoTest, TheOfferLeadsWithH265OnlyWhereThisHostCanEncodeIt) {
  for (const bool available : {true, false}) {
    hevcAvailable = available;
    make();
    const auto& codecs = pc->senders.back()->init().codecs;
    ASSERT_EQ(codecs.size(), available ? 3u : 2u);
    EXPECT_EQ(codecs.front().name, available ? "H265" : "H264");
    EXPECT_EQ(codecs.back().parameters.at("profile-level-id"), "42e034");
  }
}

TEST_F(RTCSessionVideoTest, FramesFedFasterThanEncodedLeaveTheNewestAndARefreshMakesOneKeyFrame) {
  make();
  openAll();
  auto& sender = *pc->senders[0];
  sender.negotiate(DesktopHEVC::codecInfo());
  sender.connected = true;
  session->setVideoQuality(Quality::balanced, VideoFrameRate::standard, VideoCompression::hevc,
                           DesktopExperienceMode::automatic);
  feed(0);
  loop.runUntilIdle();
  ASSERT_EQ(sender.accessUnits.size(), 1u);
  // Five frames before the encode feed gets its turn: only the last is encoded.
  for (int i = 1; i <= 5; ++i)
    feed(i, DesktopCaptureMetadata(std::uint64_t(i), nowNs(), 0.01, false));
  loop.runUntilIdle();
  ASSERT_EQ(sender.accessUnits.size(), 2u);
  loop.advance(Seconds(2));
  EXPECT_EQ(codec->snapshot(loop.now()).replacedBeforeEncode, 4);

  const Bytes refresh = wireBytes(SessionMessage::RequestVideoRefresh{});
  const auto frameAfter = [&](Seconds wait, int characters) {
    loop.advance(wait);
    feed(characters);
    loop.runUntilIdle();
  };
  frameAfter(Seconds(0.1), 6);
  channel("control-v1").receive(refresh);
  frameAfter(Seconds(0.1), 7);  // the device's refresh
  channel("control-v1").receive(refresh);
  frameAfter(Seconds(0.4), 8);  // a second request 0.4 s later is not honoured
  frameAfter(Seconds(0.1), 9);
  sender.requestKeyFrame();
  frameAfter(Seconds(0.1), 10);  // the peer's key-frame request
  std::vector<bool> keys;
  for (const auto& frame : sender.frames) keys.push_back(frame.keyFrame);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, true}));
  for (std::size_t i = 0; i < sender.accessUnits.size(); ++i) {
    // Annex-B; key frames open with the video parameter set.
    const Bytes& unit = sender.accessUnits[i];
    ASSERT_GT(unit.size(), 5u);
    EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 4), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(((unit[4] >> 1) & 0x3f) == 32, keys[i]) << i;
  }

  // Closing releases the encoder and stops the feed.
  session->close();
  loop.runUntilIdle();
  EXPECT_FALSE(codec->encoderOwner());
  feed(11);
  loop.runUntilIdle();
  EXPECT_EQ(sender.frames.size(), 7u);
}

// A device that answered H.264 gets the host's libx264 encoder, whose key
// frames come for the same requests as H.265's.
TEST_F(RTCSessionVideoTest, H264KeyFramesComeOnConnectingOnRefreshAndOnThePeersRequest) {
  make();
  openAll();
  auto& sender = *pc->senders[0];
  sender.negotiate(h264CodecInfos()[0]);
  sender.connected = true;
  session->setVideoQuality(Quality::balanced, VideoFrameRate::standard, VideoCompression::compatible,
                           DesktopExperienceMode::automatic);
  const Bytes refresh = wireBytes(SessionMessage::RequestVideoRefresh{});
  const auto frameAfter = [&](Seconds wait, int characters) {
    loop.advance(wait);
    feed(characters);
    loop.runUntilIdle();
  };
  frameAfter(Seconds(0), 0);
  frameAfter(Seconds(0.1), 1);
  channel("control-v1").receive(refresh);
  frameAfter(Seconds(0.1), 2);  // the device's refresh
  frameAfter(Seconds(0.1), 3);
  sender.requestKeyFrame();
  frameAfter(Seconds(0.1), 4);  // the peer's key-frame request
  frameAfter(Seconds(0.1), 5);
  std::vector<bool> keys;
  for (const auto& frame : sender.frames) keys.push_back(frame.keyFrame);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false, true, false}));
  ASSERT_EQ(sender.accessUnits.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Annex-B; key frames open with the sequence parameter set.
    const Bytes& unit = sender.accessUnits[i];
    ASSERT_GT(unit.size(), 5u);
    EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 4), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ((unit[4] & 0x1f) == 7, keys[i]) << i;
  }
}

TEST_F(RTCSessionVideoTest, NoFrameIsEncodedBeforeTheDeviceHasAcceptedACodec) {
  make();
  feed(1);
  loop.runUntilIdle();
  EXPECT_TRUE(pc->senders[0]->frames.empty());
  EXPECT_FALSE(codec->encoderReady());
}

}  // namespace
}  // namespace hx
