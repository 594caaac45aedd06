// Connecting to a Mac: the rules of a new choice, what the Mac hears when the
// channel opens, the relay's events, and the teardown of a connection that is
// replaced.

#include <gmock/gmock.h>

#include <algorithm>

#include "tests/remote/chat/chat_client_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatClientConnectionTest : public ChatClientTest {
 protected:
  // The relay refuses the client's next sign-in for good: its transport
  // stops running.
  void refuseNextSignIn() {
    const std::size_t before = sockets->connections().size();
    sockets->last().end();
    pass(Seconds(1));
    ASSERT_GT(sockets->connections().size(), before);
    sockets->last().deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
    sockets->last().deliver(Json{{"type", "error"}, {"error", "not_paired"}});
    run();
    ASSERT_FALSE(Access::link(*client)->transport().isRunning());
  }
};

TEST_F(ChatClientConnectionTest, AChoiceOfMacDuringACallOrOfTheSameMacKeepsTheConnection) {
  enum class Target { sameMac, otherMac, noKey, none };
  enum class Outcome { refused, kept, reconnected, reset };
  struct Case {
    const char* name;
    bool call;
    Target target;
    bool refusedByRelay;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"a call, another Mac", true, Target::otherMac, false, Outcome::refused},
      {"a call, the same running Mac", true, Target::sameMac, false, Outcome::kept},
      {"a call, the same Mac whose relay stopped", true, Target::sameMac, true,
       Outcome::reconnected},
      {"a call, no Mac", true, Target::none, false, Outcome::reset},
      {"the same running Mac", false, Target::sameMac, false, Outcome::kept},
      {"another Mac", false, Target::otherMac, false, Outcome::reconnected},
      {"a Mac without its key", false, Target::noKey, false, Outcome::reset},
      {"no Mac", false, Target::none, false, Outcome::reset},
  };
  Mac other;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeClient();
    online();
    if (c.refusedByRelay) refuseNextSignIn();
    const Uuid call = Uuid::random();
    if (c.call) client->callID.set(call);
    const auto link = Access::link(*client);
    const std::size_t sockets0 = sockets->connections().size();
    const std::string status0 = client->status.get();

    std::optional<RelayCredentials> choice;
    if (c.target == Target::sameMac) choice = credentialsFor(mac);
    if (c.target == Target::otherMac) choice = credentialsFor(other);
    if (c.target == Target::noKey) {
      choice = credentialsFor(other);
      choice->hostPublicKey.reset();
    }
    client->connect(choice);
    loop.runUntilIdle();

    switch (c.expected) {
      case Outcome::refused:
        EXPECT_EQ(client->notice.get(), "End the call first.");
        EXPECT_EQ(Access::link(*client), link);
        EXPECT_EQ(sockets->connections().size(), sockets0);
        EXPECT_EQ(client->callID.get(), call);
        EXPECT_TRUE(client->ready.get());
        break;
      case Outcome::kept:
        EXPECT_EQ(client->notice.get(), std::nullopt);
        EXPECT_EQ(Access::link(*client), link);
        EXPECT_EQ(sockets->connections().size(), sockets0);
        EXPECT_EQ(client->status.get(), status0);
        EXPECT_TRUE(client->ready.get());
        break;
      case Outcome::reconnected:
        EXPECT_NE(client->notice.get(), "End the call first.");
        EXPECT_NE(Access::link(*client), link);
        EXPECT_EQ(sockets->connections().size(), sockets0 + 1);
        EXPECT_EQ(Access::storageHostID(*client), choice->device.hostID);
        EXPECT_EQ(client->callID.get(), std::nullopt);
        break;
      case Outcome::reset:
        EXPECT_EQ(Access::link(*client), nullptr);
        EXPECT_EQ(client->status.get(), "Choose a computer");
        EXPECT_EQ(Access::storageHostID(*client), std::nullopt);
        EXPECT_EQ(client->roomRegistry().index(), CachedChatHost{});
        EXPECT_EQ(client->room.get(), std::nullopt);
        EXPECT_EQ(client->callID.get(), std::nullopt);
        EXPECT_FALSE(client->ready.get());
        EXPECT_TRUE(sockets->connections()[sockets0 - 1]->ended);
        break;
    }
  }
}

TEST_F(ChatClientConnectionTest, OnlyAnOpenChannelSaysConnected) {
  mac.answersHellos = false;
  connect();
  // The relay took the client, the Mac has not answered.
  EXPECT_TRUE(Access::link(*client)->transport().ready());
  EXPECT_EQ(client->status.get(), "Connecting…");
  pass(Seconds(25));
  EXPECT_EQ(client->status.get(), "Connecting…");
  EXPECT_EQ(mac.hellos, 3) << "greeted at sign-in and at two wake-ups of the supervision";
  mac.answersHellos = true;
  pass(Seconds(10));
  EXPECT_EQ(client->status.get(), "Connected");
  EXPECT_TRUE(client->ready.get());
}

TEST_F(ChatClientConnectionTest, TheSameRunningMacAgainOffersTheInitialSyncAgain) {
  online();
  Access::initialSyncDeferredForSession(*client) = true;
  client->connect(credentialsFor(mac));
  EXPECT_FALSE(Access::initialSyncDeferredForSession(*client));
}

TEST_F(ChatClientConnectionTest, AnOpeningChannelTellsTheMacWhatWaitedForIt) {
  struct Case {
    const char* name;
    bool localSender;
  };
  for (const Case c : {Case{"on the channel", false}, Case{"through the local sender", true}}) {
    SCOPED_TRACE(c.name);
    makeClient();
    mac = Mac{};
    current = &mac;
    mac.answersOffers = false;
    connect();
    const Uuid window1 = Uuid::random();
    const Uuid window2 = Uuid::random();
    const Uuid elsewhere = Uuid::random();
    client->terminals().holdClose(mac.id(), window1);
    client->terminals().holdClose(mac.id(), window2);
    client->terminals().holdClose("another-mac", elsewhere);
    std::vector<ChatPacket> outbox;
    for (const char* text : {"one", "two", "three"}) {
      ChatPacket p{.kind = "text"};
      p.room = Uuid::random();
      p.text = text;
      outbox.push_back(p);
    }
    for (const ChatPacket& p : outbox) Access::outbox(*client).add(p);
    const Uuid call = Uuid::random();
    client->callID.set(call);
    client->roomRegistry().index().pendingDeletedThreadIDs = {"gone-1", "gone-2"};
    client->roomRegistry().index().pendingRenamedThreads = {{"renamed", "New title"}};
    std::vector<ChatPacket> local;
    if (c.localSender) client->localSend = [&](const ChatPacket& p) { local.push_back(p); };
    int connected = 0;
    client->didConnect = [&] { ++connected; };

    answerOffer();
    ASSERT_TRUE(client->ready.get());
    EXPECT_EQ(client->status.get(), "Connected");
    EXPECT_EQ(connected, 1);
    const std::vector<ChatPacket>& heard = c.localSender ? local : mac.received;
    if (c.localSender) {
      EXPECT_THAT(mac.received, IsEmpty());
    }
    std::vector<std::string> kinds;
    for (const auto& p : heard) kinds.push_back(p.kind);
    // Before the first synchronisation the whole catalog is asked for.
    ASSERT_THAT(kinds, ElementsAre("shellClose", "shellClose", "text", "text", "text", "callStatus",
                                   "catalog", "deleteThread", "deleteThread", "renameThread",
                                   "syncCatalog"));
    EXPECT_EQ(heard[10].includeAll, true);
    const std::set<Uuid> windows{window1, window2};
    EXPECT_EQ(heard[0].terminalID, *windows.begin());
    EXPECT_EQ(heard[1].terminalID, *std::next(windows.begin()));
    EXPECT_EQ(heard[2], outbox[0]);
    EXPECT_EQ(heard[3], outbox[1]);
    EXPECT_EQ(heard[4], outbox[2]);
    EXPECT_EQ(heard[5].call, call);
    EXPECT_EQ(heard[6].terminalIDs, std::vector<Uuid>{});
    EXPECT_EQ(heard[7].thread, "gone-1");
    EXPECT_EQ(heard[8].thread, "gone-2");
    EXPECT_EQ(heard[9].thread, "renamed");
    EXPECT_EQ(heard[9].text, "New title");
    // What only the host's answers settle stays.
    EXPECT_EQ(client->terminals().pendingCloses(),
              (std::map<std::string, std::set<Uuid>>{{"another-mac", {elsewhere}}}));
    EXPECT_EQ(Access::outbox(*client).packets(), outbox);
    EXPECT_EQ(client->roomRegistry().index().pendingDeletedThreadIDs.size(), 2u);
  }
}

TEST_F(ChatClientConnectionTest,
       ACatalogOnOpeningListsThisMacsTerminalWindowsAndAsksForWorkspaceTools) {
  connect();
  const auto mine =
      std::make_shared<TerminalSessionState>(1, mac.id(), "Studio", std::nullopt, loop.wallNow());
  const auto theirs = std::make_shared<TerminalSessionState>(2, "another-mac", "Laptop",
                                                             std::nullopt, loop.wallNow());
  client->terminalWindows.set({theirs, mine});
  closeFromMac();
  pass(Seconds(0.3));
  ASSERT_TRUE(client->ready.get());
  const auto found =
      std::ranges::find(mac.received.rbegin(), mac.received.rend(), "catalog", &ChatPacket::kind);
  ASSERT_NE(found, mac.received.rend());
  const ChatPacket catalog = *found;
  EXPECT_EQ(catalog.terminalIDs, std::vector<Uuid>{mine->id()});
  EXPECT_EQ(catalog.workspaceTools, true);
}

TEST_F(ChatClientConnectionTest, TheMacOfflineEndsTheChannelWithoutAWordAndReconnects) {
  for (const char* type : {"offline", "chatPeerOffline"}) {
    SCOPED_TRACE(type);
    makeClient();
    online();
    const std::size_t signals = mac.signals.size();
    const std::size_t channels = channelsMade();
    RelayMessage offline(type);
    offline.from = mac.id();
    relay(offline);
    EXPECT_EQ(client->status.get(), "Computer offline");
    EXPECT_FALSE(client->ready.get());
    EXPECT_FALSE(Access::link(*client)->isReady());
    EXPECT_TRUE(Access::reconnectPending(*client));
    EXPECT_EQ(mac.signals.size(), signals);
    // The reconnect greets the Mac again and opens a new channel.
    pass(Seconds(0.3));
    EXPECT_TRUE(client->ready.get());
    EXPECT_EQ(channelsMade(), channels + 1);
  }
}

TEST_F(ChatClientConnectionTest, AnOfflineEventOfAReplacedSessionChangesNothing) {
  online();
  const auto old = Access::link(*client);
  Mac other;
  connect(other);
  ASSERT_TRUE(client->ready.get());
  old->transport().onMessage(RelayMessage("offline"));
  loop.runUntilIdle();
  EXPECT_TRUE(client->ready.get());
  EXPECT_EQ(client->status.get(), "Connected");
}

TEST_F(ChatClientConnectionTest, ASessionErrorEndsOnItsTextWithAReconnectScheduled) {
  online();
  RelayEnvelope forged("sealed");
  forged.sequence = 0;
  forged.ciphertext = Bytes(32, 7);
  relay(routed(mac, forged));
  EXPECT_EQ(client->status.get(), "Secure verification failed.");
  EXPECT_FALSE(client->ready.get());
  EXPECT_TRUE(Access::reconnectPending(*client));
  EXPECT_EQ(Access::peerChannel(*client), nullptr);
}

TEST_F(ChatClientConnectionTest, ConnectingElsewhereClosesTheOpenChannelOnceAndStartsAfresh) {
  online();
  const auto old = Access::link(*client);
  const std::size_t oldSocket = sockets->connections().size() - 1;
  detections = 0;

  Mac other;
  client->connect(credentialsFor(other));
  loop.runUntilIdle();
  // The last thing sealed for the old Mac.
  const auto routes = sockets->connections()[oldSocket]->sentOfType("route");
  ASSERT_FALSE(routes.empty());
  const RelayMessage last = RelayMessage::fromJson(routes.back());
  const Bytes sealed = mac.sealed->open(
      decodeJson<RelayEnvelope>(std::string(last.payload->begin(), last.payload->end())));
  EXPECT_EQ(decodeJson<ChatChannelSignal>(std::string(sealed.begin(), sealed.end())).kind, "close");
  EXPECT_EQ(detections, 1);
  EXPECT_EQ(Access::peerReconnectAttempt(*client), 0);
  EXPECT_FALSE(Access::reconnectPending(*client));
  EXPECT_TRUE(sockets->connections()[oldSocket]->ended);
  EXPECT_FALSE(old->transport().isRunning());

  current = &other;
  signIn();
  EXPECT_TRUE(client->ready.get());
  // Nothing of the old link wakes up later.
  const std::size_t made = sockets->connections().size();
  pass(Seconds(12));
  EXPECT_EQ(sockets->connections().size(), made);
  EXPECT_EQ(Access::peerReconnectAttempt(*client), 0);
}

}  // namespace
}  // namespace hx::test
