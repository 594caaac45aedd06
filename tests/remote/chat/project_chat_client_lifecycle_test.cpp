// The application's return to the foreground (the quick check and the
// rebuild) and the background refresh.

#include <gmock/gmock.h>

#include "tests/remote/chat/chat_client_fixture.h"

namespace hx::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

class ChatClientLifecycleTest : public ChatClientTest {
 protected:
  // Runs the background refresh as a task; its result once it ended.
  void startRefresh(Seconds timeout = Seconds(20)) {
    refreshed.reset();
    spawn(loop, "background refresh", [this, timeout]() -> Task<void> {
      refreshed = co_await client->background().refreshInBackground(timeout);
    });
  }
  std::optional<bool> refreshed;
};

TEST_F(ChatClientLifecycleTest,
       ALiveChannelIsCheckedByARelayProbeAndAPacketWithinOneAndAHalfSeconds) {
  struct Case {
    const char* name;
    bool macAnswers;
  };
  for (const Case c : {Case{"a packet comes", true}, Case{"nothing comes", false}}) {
    SCOPED_TRACE(c.name);
    makeClient();
    online();
    client->background().didEnterBackground();
    EXPECT_TRUE(Access::isInBackground(*client));
    pass(Seconds(3));
    const std::size_t socketsMade = sockets->connections().size();
    const std::size_t channels = channelsMade();
    const std::size_t heard = mac.received.size();

    // The relay's end answers the probe by hand.
    FakeConnection& relayEnd = sockets->last();
    relayEnd.autoPong = false;
    client->background().willEnterForeground();
    run();
    EXPECT_FALSE(Access::isInBackground(*client));
    EXPECT_EQ(relayEnd.outstandingPings(), 1u);
    while (relayEnd.answerPing()) {
    }
    relayEnd.autoPong = true;
    EXPECT_EQ(mac.received.at(heard).kind, "ping");
    EXPECT_TRUE(Access::foregroundProbePending(*client));
    pass(Seconds(1));
    if (c.macAnswers) packetFromMac({.kind = "pong"});
    pass(Seconds(0.45));
    EXPECT_TRUE(client->ready.get());
    EXPECT_EQ(channelsMade(), channels);
    pass(Seconds(0.05));
    EXPECT_FALSE(Access::foregroundProbePending(*client));
    // The relay answered its probe: the transport stays.
    EXPECT_EQ(sockets->connections().size(), socketsMade);
    if (c.macAnswers) {
      EXPECT_EQ(channelsMade(), channels);
      EXPECT_TRUE(client->ready.get());
    } else {
      // The channel only looked alive: a new one at once, without a word to
      // the old one.
      EXPECT_EQ(channelsMade(), channels + 1);
      EXPECT_THAT(mac.signalKinds(), Not(Contains("close")));
      EXPECT_TRUE(client->ready.get());
    }
  }
}

TEST_F(ChatClientLifecycleTest, AfterASuspensionTheChannelIsRebuiltEvenWhenItLooksAlive) {
  online();
  client->background().didEnterBackground();
  client->background().willSuspendInBackground();
  EXPECT_TRUE(Access::backgroundSuspendedAt(*client));
  const std::size_t channels = channelsMade();
  client->background().willEnterForeground();
  EXPECT_EQ(client->status.get(), "Reconnecting…");
  EXPECT_FALSE(client->ready.get());
  EXPECT_FALSE(Access::backgroundSuspendedAt(*client));
  // Not ready, the first sync not done: its sheet waits for the connection.
  EXPECT_TRUE(client->showSyncSelectionSheet.get());
  EXPECT_TRUE(client->isInitialSyncSelection.get());
  // The relay's pong starts the new channel.
  run();
  EXPECT_TRUE(client->ready.get());
  EXPECT_EQ(channelsMade(), channels + 1);
  EXPECT_THAT(mac.signalKinds(), Not(Contains("close")));
  pass(Seconds(3));
  EXPECT_EQ(channelsMade(), channels + 1);
  EXPECT_TRUE(client->ready.get());
}

TEST_F(ChatClientLifecycleTest, ABackgroundRefreshReturnsOnceTheSyncSettledOrAtItsDeadline) {
  // Without a link: false at once.
  startRefresh();
  loop.runUntilIdle();
  EXPECT_EQ(refreshed, false);

  // Ready with nothing outstanding: true 1.5 s after the channel opened. A
  // computer synchronised before: the catalog asked for on opening is the
  // refresh, which nothing waits for.
  ChatHistoryStore(temp.path() / "ClientChats", temp.path() / "ClientAttachments")
      .saveHost(CachedChatHost{.hasCompletedInitialSync = true}, mac.id());
  online();
  client->background().didEnterBackground();
  startRefresh();
  run();
  ASSERT_TRUE(client->ready.get());
  const auto took = timeUntil([&] { return refreshed.has_value(); });
  ASSERT_TRUE(took);
  EXPECT_GE(took->count(), 1.5 - 1e-6);
  EXPECT_LE(took->count(), 1.65 + 1e-6);
  EXPECT_EQ(refreshed, true);

  // A catalog request outstanding keeps it waiting until the deadline, which
  // returns whether sync data arrived.
  struct Case {
    const char* name;
    bool dataArrived;
  };
  for (const Case c : {Case{"nothing arrived", false}, Case{"data arrived", true}}) {
    SCOPED_TRACE(c.name);
    makeClient();
    online();
    startRefresh(Seconds(5));
    run();
    Access::catalogRequest(*client) = Uuid::random();
    if (c.dataArrived) ++Access::syncGeneration(*client);
    Access::threadSyncRequests(*client)["t"] = {.id = Uuid::random()};
    const auto took2 = timeUntil([&] { return refreshed.has_value(); });
    ASSERT_TRUE(took2);
    EXPECT_NEAR(took2->count(), 5.0, 0.2);
    EXPECT_EQ(refreshed, c.dataArrived);
  }
}

TEST_F(ChatClientLifecycleTest, ABackgroundRefreshEndsTheForegroundCheckItFinds) {
  online();
  client->background().didEnterBackground();
  pass(Seconds(3));
  FakeConnection& relayEnd = sockets->last();
  relayEnd.autoPong = false;
  client->background().willEnterForeground();
  ASSERT_TRUE(Access::foregroundProbePending(*client));
  relayEnd.autoPong = true;
  while (relayEnd.answerPing()) {
  }
  // The computer is slow to answer the refresh's new channel: past the
  // moment the foreground check would have judged it.
  mac.answersOffers = false;
  const std::size_t channels = channelsMade();
  startRefresh(Seconds(5));
  run();
  EXPECT_EQ(channelsMade(), channels + 1);
  pass(Seconds(1.7));
  EXPECT_EQ(channelsMade(), channels + 1) << "the refresh's channel is still the one offered";
  mac.answersOffers = true;
  pass(Seconds(0.5));
  EXPECT_TRUE(client->ready.get());
  EXPECT_EQ(channelsMade(), channels + 1);
}

TEST_F(ChatClientLifecycleTest, WithALocalSenderTheReturnTouchesNeitherRelayNorChannel) {
  online();
  std::vector<ChatPacket> local;
  client->localSend = [&](const ChatPacket& p) { local.push_back(p); };
  const std::size_t socketsMade = sockets->connections().size();
  const std::size_t channels = channelsMade();
  const std::size_t signals = mac.signals.size();
  client->background().willSuspendInBackground();
  client->background().willEnterForeground();
  pass(Seconds(3));
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.front().kind, "ping");
  EXPECT_TRUE(client->ready.get());
  EXPECT_EQ(sockets->connections().size(), socketsMade);
  EXPECT_EQ(channelsMade(), channels);
  EXPECT_EQ(mac.signals.size(), signals);
}

}  // namespace
}  // namespace hx::test
