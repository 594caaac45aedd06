// Keeping the link usable: the supervision's silence limit and wake-ups, the
// reconnect back-off after closed channels, and the watchdog of a channel
// that does not open.

#include <gmock/gmock.h>

#include "tests/remote/chat/chat_client_fixture.h"

namespace hx::test {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;

constexpr auto kSupervision = std::chrono::seconds(10);

class ChatClientSupervisionTest : public ChatClientTest {
 protected:
  // Connected and open; the supervision counts its wake-ups from now.
  void SetUp() override {
    ChatClientTest::SetUp();
    online();
    connectedAt = loop.now();
  }

  // The supervision's next wake-up after now (every 10 s without live stream).
  MonotonicTime nextWake() const {
    MonotonicTime wake = connectedAt + kSupervision;
    while (wake <= loop.now()) wake += kSupervision;
    return wake;
  }
  // Passes `until` minus now.
  void passTo(MonotonicTime until) {
    pass(std::chrono::duration_cast<Seconds>(until - loop.now()));
  }

  // The Mac closes the current channel; the time until the client's next one.
  double closeAndTimeNextChannel() {
    const std::size_t before = channelsMade();
    closeFromMac();
    const auto waited = timeUntil([&] { return channelsMade() > before; }, Seconds(10));
    return waited ? waited->count() : -1;
  }

  std::vector<std::string> pings() const {
    std::vector<std::string> out;
    for (const auto& p : mac.received) {
      if (p.kind == "ping") out.push_back(p.room ? p.room->toString() : "-");
    }
    return out;
  }

  MonotonicTime connectedAt;
};

TEST_F(ChatClientSupervisionTest, AChannelSilentBeyondTheLimitAtAWakeUpIsClosed) {
  struct Case {
    bool liveStream;
    double silence;
    bool closed;
  };
  const std::vector<Case> cases = {
      {false, 20, false}, {false, 20.5, true}, {true, 35, false}, {true, 35.5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.liveStream ? "live stream, " : "") + std::to_string(c.silence) +
                 " s");
    makeClient();
    mac.answersHellos = true;
    online();
    connectedAt = loop.now();
    client->supportsLiveStream.set(c.liveStream);
    const MonotonicTime wake = nextWake();
    passTo(wake - std::chrono::milliseconds(50));
    Access::setLastResponse(*client,
                            wake - std::chrono::round<MonotonicTime::duration>(Seconds(c.silence)));
    const std::size_t signals = mac.signals.size();
    // The client greets the Mac again at once; it is left unanswered here.
    mac.answersHellos = false;
    const int hellos = mac.hellos;
    passTo(wake);
    EXPECT_EQ(client->ready.get(), !c.closed);
    if (c.closed) {
      EXPECT_EQ(client->status.get(), "Reconnecting…");
      EXPECT_EQ(mac.signals.at(signals).kind, "close");
      EXPECT_FALSE(Access::link(*client)->isReady());
      EXPECT_EQ(mac.hellos, hellos + 1);
    } else {
      EXPECT_EQ(client->status.get(), "Connected");
    }
  }
}

TEST_F(ChatClientSupervisionTest, TheSupervisionPingsTheChatOnScreenAtEachWakeUp) {
  // A packet from the Mac is what the silence is measured from.
  pass(Seconds(9));
  packetFromMac({.kind = "pong"});
  EXPECT_EQ(Access::lastResponse(*client), loop.now());
  // With live stream the sleeps from the next wake-up on are 15 s.
  client->supportsLiveStream.set(true);
  passTo(connectedAt + std::chrono::seconds(10) - std::chrono::milliseconds(50));
  EXPECT_TRUE(pings().empty());
  passTo(connectedAt + std::chrono::seconds(10));
  // No history view: the ping names no room.
  EXPECT_THAT(pings(), ElementsAre("-"));

  const Uuid room = Uuid::random();
  client->room.set(room);
  Access::historyViews(*client).insert(Uuid::random());
  passTo(connectedAt + std::chrono::seconds(20));
  EXPECT_EQ(pings().size(), 1u);
  passTo(connectedAt + std::chrono::seconds(25));
  EXPECT_THAT(pings(), ElementsAre("-", room.toString()));
  EXPECT_TRUE(client->ready.get());
}

TEST_F(ChatClientSupervisionTest, ClosedChannelsAreReopenedAfterAGrowingDelayThatAnOpenResets) {
  mac.answersOffers = false;
  std::vector<double> delays;
  const std::vector<double> expected = {0.3, 0.8, 1.5, 3.0, 6.0, 6.0};
  for (const double delay : expected) {
    // A wait that would span the supervision's wake-up (which starts a
    // channel of its own) begins just after it; the channel still connecting
    // then is left to its watchdog.
    if (loop.now() + std::chrono::round<MonotonicTime::duration>(Seconds(delay)) >= nextWake()) {
      passTo(nextWake() + std::chrono::milliseconds(50));
    }
    delays.push_back(closeAndTimeNextChannel());
  }
  EXPECT_THAT(delays,
              ElementsAre(DoubleNear(0.3, 1e-3), DoubleNear(0.8, 1e-3), DoubleNear(1.5, 1e-3),
                          DoubleNear(3.0, 1e-3), DoubleNear(6.0, 1e-3), DoubleNear(6.0, 1e-3)));
  answerOffer();
  ASSERT_TRUE(client->ready.get());
  EXPECT_EQ(Access::peerReconnectAttempt(*client), 0);
  if (loop.now() + std::chrono::seconds(1) >= nextWake())
    passTo(nextWake() + std::chrono::milliseconds(50));
  EXPECT_THAT(closeAndTimeNextChannel(), DoubleNear(0.3, 1e-3));
}

TEST_F(ChatClientSupervisionTest, ASecondCloseWhileAReconnectWaitsSchedulesNothing) {
  mac.answersOffers = false;
  // Closed just before the wake-up: the supervision starts a channel while
  // the reconnect waits, and the Mac closes that one too.
  passTo(nextWake() - std::chrono::milliseconds(100));
  closeFromMac();
  EXPECT_EQ(Access::peerReconnectAttempt(*client), 1);
  const std::size_t before = channelsMade();
  passTo(nextWake());
  ASSERT_EQ(channelsMade(), before + 1);
  closeFromMac();
  EXPECT_EQ(Access::peerReconnectAttempt(*client), 1);
  EXPECT_TRUE(Access::reconnectPending(*client));
  // The waiting attempt opens the next channel, whose close waits the second step.
  pass(Seconds(0.2));
  ASSERT_EQ(channelsMade(), before + 2);
  EXPECT_THAT(closeAndTimeNextChannel(), DoubleNear(0.8, 1e-3));
}

TEST_F(ChatClientSupervisionTest, NoReconnectWhileSuspendedOrOnceReady) {
  client->background().willSuspendInBackground();
  closeFromMac();
  EXPECT_FALSE(Access::reconnectPending(*client));
  EXPECT_EQ(Access::peerReconnectAttempt(*client), 0);

  client->background().willEnterForeground();
  run();
  ASSERT_TRUE(client->ready.get());
  mac.answersOffers = false;
  closeFromMac();
  ASSERT_TRUE(Access::reconnectPending(*client));
  // Ready again before the attempt (a local sender): the attempt does nothing.
  client->ready.set(true);
  const std::size_t before = channelsMade();
  pass(Seconds(0.3));
  EXPECT_FALSE(Access::reconnectPending(*client));
  EXPECT_EQ(channelsMade(), before);
}

TEST_F(ChatClientSupervisionTest, AChannelThatDoesNotOpenWithinSevenSecondsIsGivenUp) {
  struct Case {
    bool tailscaleActive;
    std::string status;
    bool hint;
  };
  for (const auto& c : {Case{true, "Retrying…", false}, Case{false, "Slow connection", true}}) {
    SCOPED_TRACE(c.status);
    makeClient();
    tailscale.isActive = c.tailscaleActive;
    mac.answersOffers = false;
    connect();
    ASSERT_EQ(client->status.get(), "Connecting…");
    const std::size_t signals = mac.signals.size();
    pass(Seconds(6.95));
    EXPECT_EQ(client->status.get(), "Connecting…");
    EXPECT_EQ(mac.signals.size(), signals);
    pass(Seconds(0.05));
    EXPECT_EQ(client->status.get(), c.status);
    EXPECT_EQ(client->tailscaleRecommended.get(), c.hint);
    EXPECT_EQ(mac.signalKinds().back(), "close");
    EXPECT_TRUE(Access::reconnectPending(*client));
    EXPECT_EQ(Access::peerChannel(*client), nullptr);
  }
}

TEST_F(ChatClientSupervisionTest, TheWatchdogLeavesAnOpenOrReplacedChannelAlone) {
  makeClient();
  mac.answersOffers = false;
  connect();
  pass(Seconds(5));
  answerOffer();
  ASSERT_TRUE(client->ready.get());
  pass(Seconds(3));
  EXPECT_TRUE(client->ready.get());
  EXPECT_EQ(client->status.get(), "Connected");

  // Replaced at 3 s by a channel the Mac greets anew for; the replaced
  // channel's close schedules an attempt, which leaves the connecting one
  // alone, and that one opens after 5 s.
  makeClient();
  connect();
  pass(Seconds(3));
  const std::size_t before = channelsMade();
  helloFromMac();
  ASSERT_EQ(channelsMade(), before + 1);
  ASSERT_TRUE(Access::reconnectPending(*client));
  pass(Seconds(5));
  EXPECT_EQ(channelsMade(), before + 1);
  EXPECT_EQ(client->status.get(), "Connecting…");
  answerOffer();
  EXPECT_TRUE(client->ready.get());
  EXPECT_EQ(channelsMade(), before + 1);
}

TEST_F(ChatClientSupervisionTest, AMacThatLostTheSealedSessionIsGreetedAgainAfterTheWatchdog) {
  // The Mac restarts while the relay stays: it has no sealed session with the
  // client any more and drops what the client seals into the old one.
  mac.sealed.reset();
  const int hellos = mac.hellos;
  factory->connections.back()->setConnectionState(webrtc::PeerConnectionState::failed);
  run();
  ASSERT_FALSE(client->ready.get());
  pass(Seconds(0.3));
  EXPECT_EQ(mac.hellos, hellos);
  EXPECT_FALSE(client->ready.get());
  // The channel offered into the lost session is given up, and the next
  // attempt greets the Mac before offering again.
  const auto opened = timeUntil([&] { return client->ready.get(); }, Seconds(12));
  ASSERT_TRUE(opened);
  EXPECT_EQ(mac.hellos, hellos + 1);
  EXPECT_EQ(client->status.get(), "Connected");
}

}  // namespace
}  // namespace hx::test
