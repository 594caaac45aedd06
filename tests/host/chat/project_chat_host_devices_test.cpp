// The chat host's devices over their lives: retains that follow the rooms and
// the open channels, pairing changes, a device forgotten or offline with a
// call running, the relay going away, stop; joining rooms.

#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

using DevicesTest = ChatHostTest;

TEST_F(DevicesTest, RetainsOneThreadPerConnectedRoom) {
  const auto ids = catalogOf({"app"});
  const std::string folder = (temp.path() / "projects" / "app").string();
  Device& a = online("A");
  connect("B");  // paired and in the room, but without an open channel
  const Uuid first = Uuid::random();
  const Uuid second = Uuid::random();
  host->joinOrCreateRoom(first, ids[0], "T", a.id, std::nullopt);
  host->joinOrCreateRoom(first, ids[0], "T", device("B").id, std::nullopt);
  EXPECT_EQ(threadCalls(), std::vector<std::string>{"retain T " + folder});
  EXPECT_EQ(host->retainedBrokerThreadCounts().at("T"), 1);

  Device& c = online("C");
  host->joinOrCreateRoom(second, ids[0], "T", c.id, std::nullopt);
  EXPECT_EQ(broker->retains.at("T"), 2);

  // Every member gone offline: both retains released.
  broker->calls.clear();
  host->handleDeviceDisconnect(a.id);
  host->handleDeviceDisconnect(c.id);
  EXPECT_EQ(threadCalls(), (std::vector<std::string>{"release T", "release T"}));
  EXPECT_TRUE(broker->retains.empty());
  EXPECT_TRUE(host->retainedBrokerThreadCounts().empty());
  EXPECT_EQ(host->rooms().size(), 2u);

  // The device's channel opening again holds the thread again.
  online("A");
  EXPECT_EQ(broker->retains.at("T"), 1);
}

TEST_F(DevicesTest, AnUnboundRoomIsNeverRetained) {
  const auto ids = catalogOf({"app"});
  Device& a = online("A");
  struct Case {
    const char* name;
    std::optional<std::string> thread;
  };
  for (const Case& c : {Case{"no thread", std::nullopt}, Case{"empty thread", ""}}) {
    SCOPED_TRACE(c.name);
    const Uuid room = Uuid::random();
    host->joinOrCreateRoom(room, ids[0], std::nullopt, a.id, std::nullopt);
    host->changeRooms([&](auto& rooms) { rooms.at(room).thread = c.thread; });
    EXPECT_TRUE(threadCalls().empty());
    EXPECT_TRUE(host->retainedBrokerThreadCounts().empty());
  }
}

TEST_F(DevicesTest, APairingListForgetsOnlyTheDevicesItDrops) {
  const auto ids = catalogOf({"app"});
  Device& a = online("A");
  Device& b = online("B");
  const RelayDevice deviceA = RelayDevice::make("A", a.key.publicKey());
  const RelayDevice deviceB = RelayDevice::make("B", b.key.publicKey());
  host->setPairedDevices({deviceA, deviceB});
  host->setPairedDevices({deviceA, deviceB});
  EXPECT_EQ(host->peerChannels().size(), 2u);

  host->setPairedDevices({deviceB});
  EXPECT_FALSE(host->peerChannels().contains(a.id));
  EXPECT_FALSE(host->sessions().contains(a.id));
  EXPECT_TRUE(host->peerChannels().contains(b.id));
  EXPECT_EQ(host->devices(), std::vector<RelayDevice>{deviceB});
}

TEST_F(DevicesTest, ForgettingADeviceEndsEverythingOfIt) {
  const auto ids = catalogOf({"app"});
  Device& a = online("A");
  Device& b = online("B");
  const Uuid shared = Uuid::random();
  const Uuid alone = Uuid::random();
  host->joinOrCreateRoom(shared, ids[0], "T1", a.id, std::nullopt);
  host->joinOrCreateRoom(shared, ids[0], "T1", b.id, std::nullopt);
  host->joinOrCreateRoom(alone, ids[0], "T2", a.id, std::nullopt);
  ChatPacket line{.kind = "lines"};
  host->deliverReliably(line, a.id);
  const Uuid call = Uuid::random();
  const Uuid otherCall = Uuid::random();
  voice->table = {{.id = call, .room = shared, .origin = b.id, .phone = a.id},
                  {.id = otherCall, .room = shared, .origin = b.id, .phone = b.id}};
  ProjectChatHostTestAccess::workspaceDevices(*host) = {a.id, b.id};
  relayTextsTo(a);
  broker->calls.clear();

  host->forgetDevice(a.id);
  EXPECT_FALSE(host->peerChannels().contains(a.id));
  EXPECT_FALSE(host->sessions().contains(a.id));
  EXPECT_FALSE(a.session->isReady()) << "the session is reset";
  EXPECT_TRUE(relayTextsTo(a).empty()) << "the closed channel's signal is not forwarded";
  EXPECT_FALSE(host->pendingDeliveries().contains(a.id));
  EXPECT_EQ(voice->ended, (std::vector<FakeChatVoiceCalls::Ended>{{call, "Pairing removed"}}));
  EXPECT_EQ(host->workspaceDevices(), std::set<std::string>{b.id});
  // The room of two stays with one member; the room of one goes, and its
  // thread with it.
  ASSERT_EQ(host->rooms().size(), 1u);
  EXPECT_EQ(host->rooms().at(shared).members, std::set<std::string>{b.id});
  EXPECT_EQ(threadCalls(), std::vector<std::string>{"release T2"});
}

TEST_F(DevicesTest, AQueueOutlivesALostSessionAndGoesOutOnTheNextChannel) {
  Device& a = online("A");
  ChatPacket line{.kind = "lines"};
  host->deliverReliably(line, a.id);
  packetsTo(a);
  host->handleDeviceDisconnect(a.id);
  EXPECT_FALSE(host->sessions().contains(a.id));
  EXPECT_EQ(host->pendingDeliveries().at(a.id).size(), 1u);
  online("A");
  const auto sent = packetsTo(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request, line.request);
}

class CallDeadlineTest : public ChatHostTest {
 protected:
  void SetUp() override {
    ChatHostTest::SetUp();
    phone = &online("Phone");
    voice->table = {{.id = call, .room = Uuid::random(), .origin = phone->id, .phone = phone->id,
                     .connected = loop.wallNow()}};
  }
  void reopen() { online("Phone"); }
  Device* phone = nullptr;
  Uuid call = Uuid::random();
};

TEST_F(CallDeadlineTest, EndsTheCallEighteenSecondsAfterItsDeviceWentAway) {
  host->handleDeviceDisconnect(phone->id);
  pass(Seconds(17));
  loop.advance(Seconds(0.9));
  EXPECT_TRUE(voice->ended.empty());
  loop.advance(Seconds(0.1));
  EXPECT_EQ(voice->ended, (std::vector<FakeChatVoiceCalls::Ended>{{call, "Device disconnected"}}));
  EXPECT_TRUE(host->deadlines().empty());
}

TEST_F(CallDeadlineTest, AChannelOpenAgainWithinTheGraceKeepsTheCall) {
  host->handleDeviceDisconnect(phone->id);
  pass(Seconds(17));
  loop.advance(Seconds(0.9));
  reopen();
  EXPECT_TRUE(host->deadlines().empty());
  pass(Seconds(60));
  EXPECT_TRUE(voice->ended.empty());
}

TEST_F(CallDeadlineTest, ASecondDropRestartsTheGrace) {
  host->handleDeviceDisconnect(phone->id);
  pass(Seconds(10));
  host->handleDeviceDisconnect(phone->id);
  pass(Seconds(17));
  loop.advance(Seconds(0.9));
  EXPECT_TRUE(voice->ended.empty()) << "the first deadline no longer counts";
  loop.advance(Seconds(0.1));
  EXPECT_EQ(voice->ended.size(), 1u);
}

TEST_F(CallDeadlineTest, ACallNotYetConnectedGetsNoDeadline) {
  voice->table[0].connected.reset();
  host->handleDeviceDisconnect(phone->id);
  EXPECT_TRUE(host->deadlines().empty());
  pass(Seconds(60));
  EXPECT_TRUE(voice->ended.empty());
}

TEST_F(CallDeadlineTest, ADeadlineCannotOutliveItsHost) {
  host->handleDeviceDisconnect(phone->id);
  host.reset();
  pass(Seconds(60));
  EXPECT_TRUE(voice->ended.empty());
}

TEST_F(DevicesTest, LosingTheRelayEndsCallsWhileTheChannelsAreStillOpen) {
  const auto ids = catalogOf({"app"});
  Device& a = online("A");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, ids[0], "T", a.id, std::nullopt);
  host->deliverReliably(ChatPacket{.kind = "lines"}, a.id);
  ProjectChatHostTestAccess::workspaceDevices(*host) = {a.id};
  voice->table = {{.id = Uuid::random(), .room = room, .origin = a.id, .phone = a.id},
                  {.id = Uuid::random(), .room = room, .origin = a.id, .phone = a.id}};
  std::vector<bool> channelOpenAtEnd;
  voice->onEnd = [&](const Uuid&, const std::string&) {
    const auto channel = host->peerChannels().find(a.id);
    channelOpenAtEnd.push_back(channel != host->peerChannels().end() && channel->second->isOpen());
  };
  broker->calls.clear();

  host->closeAllSessions();
  EXPECT_EQ(channelOpenAtEnd, (std::vector<bool>{true, true}));
  ASSERT_EQ(voice->ended.size(), 2u);
  EXPECT_EQ(voice->ended[0].reason, "Computer disconnected");
  EXPECT_TRUE(host->peerChannels().empty());
  EXPECT_TRUE(host->sessions().empty());
  EXPECT_TRUE(host->pendingDeliveries().empty());
  EXPECT_TRUE(host->workspaceDevices().empty());
  EXPECT_EQ(broker->calls, (std::vector<std::string>{"catalogMonitoring off", "release T"}));
  EXPECT_EQ(host->rooms().at(room).members, std::set<std::string>{a.id});

  // The member counts as connected again once its channel reopens.
  online("A");
  EXPECT_EQ(broker->retains.at("T"), 1);
}

TEST_F(DevicesTest, StopReleasesEveryThreadAndTheBroker) {
  const auto ids = catalogOf({"app"});
  Device& a = online("A");
  host->joinOrCreateRoom(Uuid::random(), ids[0], "T", a.id, std::nullopt);
  host->registerRequest(Uuid::random());
  broker->calls.clear();
  host->stop();
  EXPECT_EQ(broker->calls, (std::vector<std::string>{"release T", "stop"}));
  EXPECT_TRUE(host->rooms().empty());
  EXPECT_TRUE(host->peerChannels().empty());
  EXPECT_TRUE(host->processedRequests().empty());
  EXPECT_TRUE(host->retainedBrokerThreadCounts().empty());
}

// A stopping host still has the relay: each device hears its chat channel
// close and reconnects on its own back-off, instead of showing "Connected"
// until its silence limit. A lost relay carries nothing.
TEST_F(DevicesTest, StoppingClosesEachChannelWithTheDeviceAndLosingTheRelayCannot) {
  struct Case {
    const char* name;
    std::function<void()> end;
    bool told;
  };
  const Case cases[] = {
      {"the relay goes away", [&] { host->closeAllSessions(); }, false},
      {"the host stops", [&] { host->stop(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& a = online("A");
    Device& b = online("B");
    const Uuid channelA = host->peerChannels().at(a.id)->connectionID();
    const Uuid channelB = host->peerChannels().at(b.id)->connectionID();
    signalsTo(a);
    signalsTo(b);
    c.end();
    const auto closing = [&](const Uuid& channel) {
      return c.told ? std::vector<ChatChannelSignal>{{.connectionID = channel, .kind = "close"}}
                    : std::vector<ChatChannelSignal>{};
    };
    EXPECT_EQ(signalsTo(a), closing(channelA));
    EXPECT_EQ(signalsTo(b), closing(channelB));
    EXPECT_TRUE(host->peerChannels().empty());
    EXPECT_TRUE(host->sessions().empty());
  }
}

TEST_F(DevicesTest, JoinsOrMakesRooms) {
  const auto ids = catalogOf({"app", "web"});
  const Uuid room = Uuid::random();
  // A new room without a name takes the project's; an unknown project or
  // none makes no room.
  EXPECT_FALSE(host->joinOrCreateRoom(room, std::nullopt, std::nullopt, "A", std::nullopt));
  EXPECT_FALSE(host->joinOrCreateRoom(room, "unknown", std::nullopt, "A", std::nullopt));
  const auto made = host->joinOrCreateRoom(room, ids[0], std::nullopt, "A", std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "app");
  EXPECT_FALSE(made->thread);

  struct Case {
    const char* name;
    std::optional<std::string> project;
    std::optional<std::string> thread;
    std::optional<std::string> title;
    bool joins;
    std::optional<std::string> threadAfter;
    std::string nameAfter;
  };
  const Case cases[] = {
      {"another project", ids[1], std::nullopt, std::nullopt, false, std::nullopt, "app"},
      {"empty name keeps the name", ids[0], std::nullopt, "", true, std::nullopt, "app"},
      {"binds a thread", std::nullopt, "T", "Chat", true, "T", "Chat"},
      {"the same thread", ids[0], "T", std::nullopt, true, "T", "Chat"},
      {"an empty thread", ids[0], "", std::nullopt, true, "T", "Chat"},
      {"another thread", ids[0], "U", "Other", false, "T", "Chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto joined = host->joinOrCreateRoom(room, c.project, c.thread, "B", c.title);
    EXPECT_EQ(joined.has_value(), c.joins);
    EXPECT_EQ(host->rooms().at(room).thread, c.threadAfter);
    EXPECT_EQ(host->rooms().at(room).name, c.nameAfter);
  }
  EXPECT_EQ(host->rooms().at(room).members, (std::set<std::string>{"A", "B"}));
}

TEST_F(DevicesTest, FindsTheActiveCallOfARoom) {
  const Uuid room = Uuid::random();
  const ChatCall call{.id = Uuid::random(), .room = room, .origin = "A", .phone = "A"};
  voice->table = {{.id = Uuid::random(), .room = Uuid::random()}, call};
  EXPECT_EQ(host->activeCall(room), call);
  EXPECT_FALSE(host->activeCall(Uuid::random()));
}

}  // namespace
}  // namespace hx::test
