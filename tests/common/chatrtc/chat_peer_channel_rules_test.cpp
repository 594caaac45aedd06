// The chat peer channel's rules over the loopback fake engine and virtual
// time: which signals it takes, negotiation failures, health and grace, the
// data channel it adopts, rejected frames and waiting for buffer space.

#include <gtest/gtest.h>

#include "common/chatrtc/chat_peer_channel.h"
#include "core/protocol/chat_channel_wire.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"

namespace hx::test {
namespace {

using webrtc::DataChannelState;
using webrtc::IceConnectionState;
using webrtc::PeerConnectionState;

const std::string kCandidate = "candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host";

// A host candidate line of exactly `size` bytes.
std::string candidateOfSize(std::size_t size) {
  std::string line = kCandidate + " ufrag ";
  line.append(size - line.size(), 'a');
  return line;
}

class ChatPeerChannelRulesTest : public ::testing::Test {
 protected:
  ManualEventLoop loop;
  std::shared_ptr<FakePeerConnectionFactory> factory =
      std::make_shared<FakePeerConnectionFactory>(loop);
  Uuid id = Uuid::random();
  std::shared_ptr<ChatPeerChannel> chat;
  std::vector<ChatChannelSignal> signals;
  std::vector<std::optional<std::string>> closes;
  std::vector<Bytes> messages;
  int opens = 0;

  FakePeerConnection& pc() { return *factory->connections.at(0); }

  void make(bool initiator) {
    chat = ChatPeerChannel::make(loop, factory, id, initiator, {});
    chat->onSignal = [this](const ChatChannelSignal& s) { signals.push_back(s); };
    chat->onOpen = [this] { ++opens; };
    chat->onMessage = [this](Bytes m) { messages.push_back(std::move(m)); };
    chat->onClosed = [this](std::optional<std::string> r) { closes.push_back(std::move(r)); };
  }
  ChatChannelSignal signal(std::string kind) {
    return {.connectionID = id, .kind = std::move(kind)};
  }
  // Answering side with a remote offer applied and its channel adopted open.
  std::shared_ptr<FakeDataChannel> openAnswerer() {
    make(false);
    auto offer = signal("offer");
    offer.sdp = "v=0\r\n";
    chat->handleSignal(offer);
    loop.runUntilIdle();
    auto channel = pc().openChannelFromPeer(std::string(ChatChannelWire::channelLabel));
    loop.runUntilIdle();
    return channel;
  }
};

TEST_F(ChatPeerChannelRulesTest, BuildsItsConnectionAndChannelAsTheInitiator) {
  make(true);
  EXPECT_EQ(pc().configuration().iceCandidatePoolSize, 1);
  EXPECT_EQ(pc().configuration().continualGatheringPolicy,
            webrtc::ContinualGatheringPolicy::gatherContinually);
  auto channel = pc().channel(std::string(ChatChannelWire::channelLabel));
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(channel->ordered());
  chat->startOffer();
  loop.runUntilIdle();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].kind, "offer");
  EXPECT_EQ(signals[0].connectionID, id);
  EXPECT_FALSE(pc().localDescriptionsSet.empty());
}

TEST_F(ChatPeerChannelRulesTest, InitiatorNegotiationFailuresCloseWithTheirReason) {
  struct Case {
    const char* reason;
    std::function<void(FakePeerConnection&)> script;
    bool needsAnswer;
  };
  const Case cases[] = {
      {"Couldn't start chat.", [](FakePeerConnection& p) { p.failNextDescription = "no"; }, false},
      {"Couldn't start chat.", [](FakePeerConnection& p) { p.nextDescriptionEmpty = true; }, false},
      {"Couldn't set up chat.", [](FakePeerConnection& p) { p.failNextSetLocal = "no"; }, false},
      {"Chat was declined.", [](FakePeerConnection& p) { p.failNextSetRemote = "no"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    factory->connections.clear();
    closes.clear();
    make(true);
    c.script(pc());
    chat->startOffer();
    loop.runUntilIdle();
    if (c.needsAnswer) {
      auto answer = signal("answer");
      answer.sdp = "v=0\r\n";
      chat->handleSignal(answer);
      loop.runUntilIdle();
    }
    EXPECT_EQ(closes, std::vector<std::optional<std::string>>{c.reason});
    EXPECT_TRUE(pc().closed);
  }
}

TEST_F(ChatPeerChannelRulesTest, SignalsOutsideTheLimitsOrRoleAreIgnored) {
  make(false);
  auto foreign = signal("offer");
  foreign.connectionID = Uuid::random();
  foreign.sdp = "v=0\r\n";
  auto answer = signal("answer");  // the answering side never takes one
  answer.sdp = "v=0\r\n";
  auto oversized = signal("offer");
  oversized.sdp = std::string(32000, 'x');
  for (const auto& s : {foreign, answer, oversized, signal("offer"), signal("hello")}) {
    chat->handleSignal(s);
  }
  loop.runUntilIdle();
  EXPECT_TRUE(pc().remoteDescriptionsSet.empty());
  EXPECT_TRUE(closes.empty());

  // Candidates wait for the remote description, at most 128 of them.
  const std::string candidates[] = {
      candidateOfSize(4095),  // kept
      candidateOfSize(4096),
      "candidate:1 1 tcp 2122260223 192.168.1.5 50000 typ host tcptype passive",
      "candidate:1 1 udp 2122260223 192.168.1.5 50000 typ relay",
  };
  for (const auto& line : candidates) {
    auto s = signal("candidate");
    s.candidateSDP = line;
    chat->handleSignal(s);
  }
  for (int i = 0; i < 200; ++i) {
    auto s = signal("candidate");
    s.candidateSDP = kCandidate;
    chat->handleSignal(s);
  }
  EXPECT_TRUE(pc().candidatesAdded.empty());
  auto offer = signal("offer");
  offer.sdp = std::string(31999, 'x');
  chat->handleSignal(offer);
  loop.runUntilIdle();
  ASSERT_EQ(pc().remoteDescriptionsSet.size(), 1u);
  EXPECT_EQ(pc().candidatesAdded.size(), ChatPeerChannel::maxPendingCandidates)
      << "the 129th queued candidate is dropped";
  EXPECT_EQ(pc().candidatesAdded.front().sdp.size(), 4095u)
      << "only the first of the table is kept, the 4095-byte line";
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.back().kind, "answer");
}

TEST_F(ChatPeerChannelRulesTest, AdoptsOnlyTheChatChannelAndOpensOnce) {
  make(false);
  auto offer = signal("offer");
  offer.sdp = "v=0\r\n";
  chat->handleSignal(offer);
  loop.runUntilIdle();
  auto other = pc().openChannelFromPeer("hx-files-v1");
  loop.runUntilIdle();
  EXPECT_EQ(other->state(), DataChannelState::closed);
  EXPECT_EQ(chat->dataChannel(), nullptr);
  auto channel = pc().openChannelFromPeer(std::string(ChatChannelWire::channelLabel));
  loop.runUntilIdle();
  channel->setState(DataChannelState::open);
  loop.runUntilIdle();
  EXPECT_EQ(opens, 1) << "open on adoption and by a state change: one onOpen";
  EXPECT_TRUE(chat->isOpen());
}

TEST_F(ChatPeerChannelRulesTest, RejectedFrameClosesAndTellsThePeerButAPeerCloseDoesNot) {
  auto channel = openAnswerer();
  ASSERT_TRUE(chat->isOpen());
  channel->receive(Bytes{0x03, 0x00});
  loop.runUntilIdle();
  EXPECT_EQ(closes, std::vector<std::optional<std::string>>{"Chat data error."});
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.back().kind, "close");
  EXPECT_FALSE(signals.back().sdp.has_value());

  factory->connections.clear();
  closes.clear();
  signals.clear();
  openAnswerer();
  chat->handleSignal(signal("close"));
  chat->close(true, "Again.");
  EXPECT_EQ(closes, std::vector<std::optional<std::string>>{"Chat closed."});
  EXPECT_TRUE(std::none_of(signals.begin(), signals.end(),
                           [](const auto& s) { return s.kind == "close"; }));
}

TEST_F(ChatPeerChannelRulesTest, DisconnectGraceWaitsTwoSecondsForRecovery) {
  openAnswerer();
  pc().setConnectionState(PeerConnectionState::connected);
  pc().setIceConnectionState(IceConnectionState::connected);
  loop.runUntilIdle();
  ASSERT_TRUE(chat->isLive());

  pc().setConnectionState(PeerConnectionState::disconnected);
  loop.advance(Seconds(1.5));
  pc().setConnectionState(PeerConnectionState::connected);
  loop.advance(Seconds(5));
  EXPECT_TRUE(closes.empty()) << "recovered within the grace period";

  pc().setIceConnectionState(IceConnectionState::disconnected);
  pc().setConnectionState(PeerConnectionState::disconnected);
  loop.advance(Seconds(1.9));
  EXPECT_TRUE(closes.empty());
  loop.advance(Seconds(0.2));
  EXPECT_EQ(closes, std::vector<std::optional<std::string>>{"Reconnecting…"});
}

TEST_F(ChatPeerChannelRulesTest, FailedConnectionClosesAtOnce) {
  openAnswerer();
  pc().setIceConnectionState(IceConnectionState::failed);
  loop.runUntilIdle();
  EXPECT_EQ(closes, std::vector<std::optional<std::string>>{"Chat disconnected."});
}

TEST_F(ChatPeerChannelRulesTest, WaitForBufferSpacePollsOnTheMonotonicClock) {
  auto channel = openAnswerer();
  channel->setBufferedAmount(ChatChannelWire::maxBufferedBytes + 1);
  std::vector<std::optional<bool>> results(3);
  const Seconds timeouts[] = {Seconds(0), Seconds(0.5), Seconds(10)};
  for (int i = 0; i < 3; ++i) {
    spawn(loop, "wait",
          [&, i]() -> Task<void> { results[i] = co_await chat->waitForBufferSpace(timeouts[i]); });
  }
  loop.runUntilIdle();
  EXPECT_EQ(results[0], false) << "no time-out: no sleep";
  loop.advance(Seconds(0.6));
  EXPECT_EQ(results[1], false);
  EXPECT_FALSE(results[2].has_value());
  channel->setBufferedAmount(ChatChannelWire::maxBufferedBytes);
  loop.advance(Seconds(0.03));
  EXPECT_EQ(results[2], true);
}

TEST_F(ChatPeerChannelRulesTest, SendRefusesWhatItCannotSendWhole) {
  auto channel = openAnswerer();
  EXPECT_FALSE(chat->send(Bytes(ChatChannelWire::maxMessageBytes + 1)));
  EXPECT_TRUE(chat->send(Bytes(100, 7)));
  chat->close(false, std::nullopt);
  EXPECT_FALSE(chat->send(Bytes(1)));
  EXPECT_EQ(closes, std::vector<std::optional<std::string>>{std::nullopt});
}

}  // namespace
}  // namespace hx::test
