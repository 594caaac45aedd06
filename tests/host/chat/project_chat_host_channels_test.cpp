// Devices' chat peer channels: offers answered over the sealed session, and
// everything of a replaced session or channel ignored.

#include "tests/host/chat/chat_host_fixture.h"
#include "tests/support/spoiled_texts.h"

namespace hx::test {
namespace {

using ChannelsTest = ChatHostTest;

TEST_F(ChannelsTest, ASecondOfferReplacesTheFirstChannelSilently) {
  Device& a = connect("A");
  const Uuid first = offer(a);
  const auto answers = signalsTo(a);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, "answer");
  EXPECT_EQ(answers[0].connectionID, first);
  const auto firstChannel = host->peerChannels().at(a.id);

  const Uuid second = offer(a);
  EXPECT_TRUE(firstChannel->isClosed());
  EXPECT_TRUE(factory->connections[0]->closed);
  const auto later = signalsTo(a);
  ASSERT_EQ(later.size(), 1u) << "no close for the first channel, one answer for the second";
  EXPECT_EQ(later[0].kind, "answer");
  EXPECT_EQ(later[0].connectionID, second);
  EXPECT_EQ(host->peerChannels().at(a.id)->connectionID(), second);
}

TEST_F(ChannelsTest, StaleSignalsDataAndClosesAreIgnored) {
  Device& a = connect("A");
  const Uuid first = offer(a);
  // What the first channel would call if it reported its close late.
  const auto lateClose = host->peerChannels().at(a.id)->onClosed;
  offer(a);
  open(a);
  signalsTo(a);
  FakePeerConnection& current = *factory->connections.back();

  // A candidate of the first connection reaches nobody.
  ChatChannelSignal candidate{.connectionID = first, .kind = "candidate"};
  candidate.candidateSDP = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
  candidate.candidateMid = "0";
  candidate.candidateIndex = 0;
  signal(a, candidate);
  EXPECT_TRUE(current.candidatesAdded.empty());
  EXPECT_TRUE(factory->connections[0]->candidatesAdded.empty());

  // The replaced channel closing late leaves the new one filed.
  lateClose(std::string("Chat closed."));
  EXPECT_TRUE(host->peerChannels().contains(a.id));

  // An acknowledgement on a replaced channel does nothing.
  const auto staleData = a.data;
  ChatPacket line{.kind = "lines"};
  host->deliverReliably(line, a.id);
  offer(a);
  open(a);
  packetFrom(a, ChatPacket::lineAck(line), staleData.get());
  EXPECT_EQ(host->pendingDeliveries().at(a.id).size(), 1u);
  packetFrom(a, ChatPacket::lineAck(line));
  EXPECT_FALSE(host->pendingDeliveries().contains(a.id));

  // Relay data on a replaced session does nothing.
  const auto oldSession = a.session;
  const std::size_t connections = factory->connections.size();
  connect("A");
  ChatChannelSignal lateOffer{.connectionID = Uuid::random(), .kind = "offer"};
  lateOffer.sdp = "v=0\r\n";
  signal(a, lateOffer, oldSession.get());
  EXPECT_EQ(factory->connections.size(), connections);
  EXPECT_FALSE(host->peerChannels().contains(a.id)) << "a new session closes the channel";
}

TEST_F(ChannelsTest, RelayDataThatIsNoSignalChangesNothing) {
  Device& a = connect("A");
  relayData(a, R"({"connectionID":")");
  relayData(a, R"({"kind":"offer"})");
  relayData(a, "");
  EXPECT_TRUE(factory->connections.empty());
  offer(a);
  EXPECT_EQ(factory->connections.size(), 1u);
  EXPECT_EQ(signalsTo(a).size(), 1u);
}

// A device may send any bytes: a packet or signal that is not UTF-8 is
// dropped like any other that does not read, and the channel goes on, as
// does the next one.
TEST_F(ChannelsTest, PacketsAndSignalsThatAreNotUtf8AreDroppedAndTheChannelGoesOn) {
  Device& a = online("A");
  ChatPacket ping{.kind = "ping"};
  ping.room = Uuid::random();
  ping.project = "App";
  ping.text = "hello";
  for (const auto& [where, text] : spoiledTexts(ping.toJson())) {
    SCOPED_TRACE("packet " + where);
    messageFrom(a, text);
    EXPECT_TRUE(packetsTo(a).empty());
    packetFrom(a, ChatPacket{.kind = "ping"});
    EXPECT_EQ(kinds(packetsTo(a)), std::vector<std::string>{"pong"});
  }
  ChatChannelSignal renewal{.connectionID = Uuid::random(), .kind = "offer"};
  renewal.sdp = "v=0\r\n";
  const std::size_t connections = factory->connections.size();
  signalsTo(a);
  for (const auto& [where, text] : spoiledTexts(renewal.toJson())) {
    SCOPED_TRACE("signal " + where);
    relayData(a, text);
    EXPECT_EQ(factory->connections.size(), connections);
    EXPECT_TRUE(signalsTo(a).empty());
  }
  offer(a);
  open(a);
  packetFrom(a, ChatPacket{.kind = "ping"});
  EXPECT_EQ(kinds(packetsTo(a)), std::vector<std::string>{"pong"});
}

TEST_F(ChannelsTest, OtherSignalsNeverMakeAChannel) {
  Device& a = connect("A");
  for (const char* kind : {"answer", "candidate", "close"}) {
    signal(a, {.connectionID = Uuid::random(), .kind = kind});
  }
  EXPECT_TRUE(factory->connections.empty());
  EXPECT_TRUE(host->peerChannels().empty());
}

TEST_F(ChannelsTest, AChannelClosingItselfSignalsOnlyConnectionAndKind) {
  Device& a = online("A");
  const Uuid id = host->peerChannels().at(a.id)->connectionID();
  signalsTo(a);
  // A frame that does not reassemble: the channel tells the device and closes.
  a.data->receive(bytesOf("not a frame"));
  loop.runUntilIdle();
  const auto texts = relayTextsTo(a);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(parseJson(texts[0]), (Json{{"connectionID", id.toString()}, {"kind", "close"}}));
  EXPECT_FALSE(host->peerChannels().contains(a.id));
  EXPECT_TRUE(host->sessions().contains(a.id)) << "the session stays for the next offer";
}

TEST_F(ChannelsTest, AdoptingTheSameSessionAgainClosesTheChannel) {
  Device& a = online("A");
  host->adoptSession(a.session, a.id);
  EXPECT_FALSE(host->peerChannels().contains(a.id));
  EXPECT_TRUE(factory->connections[0]->closed);
  offer(a);
  EXPECT_EQ(signalsTo(a).back().kind, "answer");
}

TEST_F(ChannelsTest, ChannelsUseTheIceServersOfTheMomentTheyAreMade) {
  std::vector<RelayICE> servers;
  host->setIceProvider([&] { return servers; });
  Device& a = connect("A");
  offer(a);
  servers = {RelayICE{.urls = {"stun:127.0.0.1:3478"}}};
  offer(a);
  EXPECT_TRUE(factory->connections[0]->configuration().iceServers.empty());
  EXPECT_EQ(factory->connections[1]->configuration().iceServers.size(), 1u);
}

// Closing the current channel of the last workspace device stops what only
// workspace devices need; with another still registered nothing stops.
TEST_F(ChannelsTest, TheLastWorkspaceDeviceLeavingStopsTheMonitors) {
  Device& a = online("A");
  Device& b = online("B");
  auto idle = [this]() -> Task<void> { co_await sleepFor(loop, Seconds(3600)); };
  TaskHandle config = spawn(loop, "config monitor", idle);
  TaskHandle running = spawn(loop, "running monitor", idle);
  ProjectChatHostTestAccess::configMonitor(*host) = config;
  ProjectChatHostTestAccess::runningStateMonitor(*host) = running;
  ProjectChatHostTestAccess::workspaceDevices(*host) = {a.id, b.id};
  loop.runUntilIdle();

  host->peerChannels().at(a.id)->close(false, "Chat closed.");
  loop.runUntilIdle();
  EXPECT_EQ(host->workspaceDevices(), std::set<std::string>{b.id});
  EXPECT_FALSE(config.done());
  EXPECT_TRUE(broker->calls.empty());

  host->peerChannels().at(b.id)->close(false, "Chat closed.");
  loop.runUntilIdle();
  EXPECT_TRUE(host->workspaceDevices().empty());
  EXPECT_TRUE(config.done());
  EXPECT_TRUE(running.done());
  EXPECT_EQ(broker->calls, std::vector<std::string>{"catalogMonitoring off"});
  EXPECT_TRUE(host->sessions().contains(b.id));
}

TEST_F(ChannelsTest, QueuedPacketsGoOutOldestFirstOnEveryOpen) {
  Device& a = connect("A");
  ChatPacket first{.kind = "lines"};
  ChatPacket second{.kind = "thread"};
  host->deliverReliably(first, a.id);
  host->deliverReliably(second, a.id);
  offer(a);
  open(a);
  auto sent = packetsTo(a);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request, first.request);
  EXPECT_EQ(sent[1].request, second.request);

  packetFrom(a, ChatPacket::lineAck(first));
  offer(a);
  open(a);
  sent = packetsTo(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request, second.request);
}

TEST_F(ChannelsTest, FileSignalsTravelAsPacketsWhileTheHostLives) {
  std::vector<std::string> calls;
  FakeFileTransferHost files(calls);
  host->bindFileTransfer(files);
  Device& a = online("A");
  files.sendFallbackSignal(a.id, R"({"kind":"offer"})");
  const auto sent = packetsTo(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "fileSignal");
  EXPECT_EQ(sent[0].text, R"({"kind":"offer"})");

  const auto data = a.data;
  host.reset();
  files.sendFallbackSignal(a.id, "{}");
  EXPECT_EQ(data->sent.size(), a.framesSeen);
}

}  // namespace
}  // namespace hx::test
