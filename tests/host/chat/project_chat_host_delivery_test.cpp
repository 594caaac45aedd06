// Packets to devices: sizes, order behind a large packet, acknowledged
// delivery, room broadcasts, the request history, and the catalog the
// devices see.

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>

#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

using DeliveryTest = ChatHostTest;

// A packet whose JSON text is exactly `size` bytes.
ChatPacket packetOfSize(std::size_t size, std::string kind = "error") {
  ChatPacket packet{.kind = std::move(kind)};
  packet.text = "";
  const std::size_t base = dumpJson(packet.toJson()).size();
  packet.text = std::string(size - base, 'x');
  return packet;
}

TEST_F(DeliveryTest, SizesDecideWhenAPacketGoesOut) {
  Device& a = online("A");
  struct Case {
    std::size_t size;
    bool duringSend;
    bool afterwards;
  };
  const Case cases[] = {
      {49152, true, true},
      {49153, false, true},
      {16777216, false, true},
      {16777217, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const ChatPacket packet = packetOfSize(c.size);
    host->send(packet, a.id);
    auto sent = messagesTo(a);
    EXPECT_EQ(sent.size(), c.duringSend ? 1u : 0u);
    loop.runUntilIdle();
    for (auto& m : messagesTo(a)) sent.push_back(std::move(m));
    ASSERT_EQ(sent.size(), c.afterwards ? 1u : 0u);
    if (c.afterwards) {
      EXPECT_EQ(sent[0].size(), c.size);
    }
  }
}

TEST_F(DeliveryTest, AnOversizedCatalogSyncIsAnsweredWithAnError) {
  Device& a = online("A");
  const ChatPacket sync = packetOfSize(16777217, "syncCatalog");
  host->send(sync, a.id);
  loop.runUntilIdle();
  const auto sent = packetsTo(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].toJson(),
            (Json{{"kind", "error"}, {"request", sync.request.toString()}, {"text", "Project too large to sync."}}));
}

TEST_F(DeliveryTest, NothingOvertakesAPacketWaitingForBufferSpace) {
  Device& a = online("A");
  a.data->setBufferedAmount(2 * 1024 * 1024);
  loop.runUntilIdle();
  const ChatPacket large = packetOfSize(100000, "threadDelta");
  ChatPacket small{.kind = "ack"};
  host->send(large, a.id);
  host->send(small, a.id);
  pass(Seconds(1));
  EXPECT_TRUE(messagesTo(a).empty());

  a.data->setBufferedAmount(0);
  pass(Seconds(0.025));
  const auto sent = packetsTo(a);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request, large.request);
  EXPECT_EQ(sent[1].request, small.request);

  // With nothing waiting, a small packet goes out at once again.
  host->send(small, a.id);
  EXPECT_EQ(messagesTo(a).size(), 1u);
}

TEST_F(DeliveryTest, ASmallPacketTheEngineWouldRefuseWaitsForRoom) {
  Device& a = online("A");
  a.data->setBufferedAmount(16 * 1024 * 1024 - 1000);
  loop.runUntilIdle();
  ChatPacket small{.kind = "ack"};
  host->send(small, a.id);
  EXPECT_TRUE(messagesTo(a).empty());
  a.data->setBufferedAmount(0);
  pass(Seconds(0.025));
  EXPECT_EQ(packetsTo(a).size(), 1u);
}

TEST_F(DeliveryTest, APacketWhoseWaitRunsOutIsDroppedAndTheNextGoes) {
  Device& a = online("A");
  a.data->setBufferedAmount(2 * 1024 * 1024);
  loop.runUntilIdle();
  host->send(packetOfSize(60000), a.id);
  ChatPacket small{.kind = "ack"};
  host->send(small, a.id);
  pass(Seconds(10.1));
  const auto sent = packetsTo(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request, small.request);
}

TEST_F(DeliveryTest, APacketWaitingOnAReplacedChannelIsDropped) {
  Device& a = online("A");
  a.data->setBufferedAmount(2 * 1024 * 1024);
  loop.runUntilIdle();
  const auto old = a.data;
  host->send(packetOfSize(60000), a.id);
  offer(a);
  open(a);
  old->setBufferedAmount(0);
  pass(Seconds(11));
  EXPECT_TRUE(old->sent.empty());
  EXPECT_TRUE(messagesTo(a).empty());
}

TEST_F(DeliveryTest, ReliablePacketsAreKeptUntilAcknowledged) {
  Device& a = connect("A");
  // Without a channel: only queued.
  ChatPacket first{.kind = "lines"};
  host->deliverReliably(first, a.id);
  EXPECT_EQ(host->pendingDeliveries().at(a.id).size(), 1u);
  offer(a);
  open(a);
  EXPECT_EQ(packetsTo(a).size(), 1u);

  // The same request twice: one copy, sent both times.
  ChatPacket changed = first;
  changed.text = "changed";
  host->deliverReliably(changed, a.id);
  EXPECT_EQ(host->pendingDeliveries().at(a.id), std::deque<ChatPacket>{first});
  EXPECT_EQ(packetsTo(a).size(), 1u);

  // The 65th pushes out the oldest.
  std::deque<ChatPacket> more;
  for (int i = 0; i < 64; ++i) {
    more.push_back(ChatPacket{.kind = "lines"});
    host->deliverReliably(more.back(), a.id);
  }
  EXPECT_EQ(host->pendingDeliveries().at(a.id), more);
  packetsTo(a);

  for (const auto& p : more) packetFrom(a, ChatPacket::lineAck(p));
  EXPECT_FALSE(host->pendingDeliveries().contains(a.id));
}

// Acknowledgements in the form devices write them are read without a whole
// packet; any other form of the same acknowledgement works as well, and one
// whose id is not a UUID does nothing.
TEST_F(DeliveryTest, EveryFormOfAnAcknowledgementIsTaken) {
  Device& a = online("A");
  const struct {
    const char* form;
    bool lowerCase;
    bool takes;
  } acks[] = {
      {R"({"kind":"lineAck","request":"@"})", false, true},
      {R"({"kind":"lineAck","request":"@"})", true, true},
      {R"({ "kind": "lineAck", "request": "@" })", false, true},
      {R"({"request":"@","kind":"lineAck"})", false, true},
      {R"({"kind":"lineAck","request":"@","room":null})", false, true},
      {R"({"kind":"lineAck","request":"@x"})", false, false},
      {R"({"kind":"lineack","request":"@"})", false, false},
  };
  for (const auto& ack : acks) {
    ChatPacket packet{.kind = "lines"};
    host->deliverReliably(packet, a.id);
    std::string request = packet.request.toString();
    if (ack.lowerCase) std::ranges::transform(request, request.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string text = ack.form;
    text.replace(text.find('@'), 1, request);
    messageFrom(a, text);
    EXPECT_EQ(host->pendingDeliveries().contains(a.id), !ack.takes) << text;
    packetFrom(a, ChatPacket::lineAck(packet));
    EXPECT_FALSE(host->pendingDeliveries().contains(a.id)) << text;
  }
}

TEST_F(DeliveryTest, TextCutInsideACharacterArrivesAsReplacement) {
  Device& a = online("A");
  ChatLine line{.id = Uuid::random(), .role = "assistant", .text = "caf\xC3"};
  ChatPacket packet{.kind = "lines"};
  packet.lines = std::vector<ChatLine>{line};
  host->deliverReliably(packet, a.id);
  const auto sent = packetsTo(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lines->at(0).text, "caf\xEF\xBF\xBD");
  packetFrom(a, ChatPacket::lineAck(sent[0]));
  EXPECT_FALSE(host->pendingDeliveries().contains(a.id));
}

TEST_F(DeliveryTest, LinesReachTheRoomAndRoomsOnTheSameThread) {
  const auto ids = catalogOf({"app", "web"});
  Device& a = online("A");
  Device& b = online("B");
  Device& c = online("C");
  Device& d = online("D");
  const Uuid room = Uuid::random();
  const Uuid sameThread = Uuid::random();
  const Uuid otherProject = Uuid::random();
  host->joinOrCreateRoom(room, ids[0], "T", a.id, "Chat");
  host->joinOrCreateRoom(room, ids[0], "T", b.id, std::nullopt);
  host->joinOrCreateRoom(sameThread, ids[0], "T", c.id, std::nullopt);
  host->joinOrCreateRoom(otherProject, ids[1], "T", d.id, std::nullopt);
  const ChatLine line{.id = Uuid::random(), .role = "user", .text = "hi"};

  host->broadcastLine(line, room, a.id, "turn");
  EXPECT_TRUE(packetsTo(a).empty()) << "the sender is skipped";
  auto toB = packetsTo(b);
  ASSERT_EQ(toB.size(), 1u);
  ChatPacket expected{.kind = "lines", .request = toB[0].request};
  expected.room = room;
  expected.project = ids[0];
  expected.text = "Chat";
  expected.lines = std::vector<ChatLine>{line};
  expected.thread = "T";
  expected.turnID = "turn";
  EXPECT_EQ(toB[0].toJson(), expected.toJson());
  EXPECT_TRUE(packetsTo(c).empty());

  host->broadcastLineToThreadRooms(line, room, std::nullopt);
  const auto toA = packetsTo(a);
  ASSERT_EQ(toA.size(), 1u);
  toB = packetsTo(b);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_NE(toA[0].request, toB[0].request) << "each member gets its own request id";
  EXPECT_EQ(host->pendingDeliveries().at(a.id).back().request, toA[0].request);
  EXPECT_EQ(host->pendingDeliveries().at(b.id).back().request, toB[0].request);
  expected.request = toA[0].request;
  expected.turnID = std::nullopt;
  EXPECT_EQ(toA[0].toJson(), expected.toJson());
  expected.request = toB[0].request;
  EXPECT_EQ(toB[0].toJson(), expected.toJson());
  const auto toC = packetsTo(c);
  ASSERT_EQ(toC.size(), 1u);
  EXPECT_EQ(toC[0].room, sameThread);
  EXPECT_FALSE(toC[0].turnID);
  EXPECT_TRUE(packetsTo(d).empty()) << "another project's room on the thread";

  // A room without a thread reaches only its members.
  const Uuid unbound = Uuid::random();
  host->joinOrCreateRoom(unbound, ids[0], std::nullopt, d.id, std::nullopt);
  host->broadcastLineToThreadRooms(line, unbound, std::nullopt);
  EXPECT_EQ(packetsTo(d).size(), 1u);
  EXPECT_TRUE(packetsTo(c).empty());
}

TEST_F(DeliveryTest, ABoundThreadIsAnnouncedToTheRoomAndItsNeighbours) {
  const auto ids = catalogOf({"app"});
  Device& a = online("A");
  Device& c = online("C");
  const Uuid room = Uuid::random();
  const Uuid neighbour = Uuid::random();
  host->joinOrCreateRoom(room, ids[0], "T", a.id, "Chat");
  host->joinOrCreateRoom(neighbour, ids[0], "T", c.id, std::nullopt);
  const Uuid message = Uuid::random();
  host->announceRoomThread(room, "turn", message);

  const auto toA = packetsTo(a);
  ASSERT_EQ(toA.size(), 1u);
  ChatPacket thread{.kind = "thread", .request = toA[0].request};
  thread.room = room;
  thread.project = ids[0];
  thread.text = "Chat";
  thread.thread = "T";
  thread.turnID = "turn";
  thread.clientMessageID = message;
  EXPECT_EQ(toA[0].toJson(), thread.toJson());
  EXPECT_EQ(host->pendingDeliveries().at(a.id).size(), 1u);

  const auto toC = packetsTo(c);
  ASSERT_EQ(toC.size(), 1u);
  ChatPacket updated{.kind = "threadUpdated", .request = toC[0].request};
  updated.room = neighbour;
  updated.project = ids[0];
  updated.thread = "T";
  EXPECT_EQ(toC[0].toJson(), updated.toJson());
  EXPECT_FALSE(host->pendingDeliveries().contains(c.id)) << "not acknowledged";
}

TEST_F(DeliveryTest, RemembersTheLast256Requests) {
  const Uuid first = Uuid::random();
  EXPECT_TRUE(host->registerRequest(first));
  EXPECT_FALSE(host->registerRequest(first));
  for (int i = 0; i < 255; ++i) host->registerRequest(Uuid::random());
  EXPECT_FALSE(host->registerRequest(first));
  host->registerRequest(Uuid::random());
  EXPECT_TRUE(host->registerRequest(first)) << "pushed out by 256 newer ids";
}

TEST_F(DeliveryTest, ProjectsAreKnownByTheirStandardizedFolder) {
  EXPECT_EQ(ProjectChatHost::projectID("/home/ann/src/app"), "Lm/bW/bJL3tK+07AEQfpyXUfjtt2RLWbwTlrHtG8ejk=");
  EXPECT_EQ(ProjectChatHost::projectID("/home/ann/src/x/../app/"), "Lm/bW/bJL3tK+07AEQfpyXUfjtt2RLWbwTlrHtG8ejk=");

  const auto app = project("app");
  const auto web = project("web");
  EXPECT_TRUE(host->rebuildCatalog({app, StudioCatalogProject("again", app.directory / ".." / "app"), web}));
  ASSERT_EQ(host->orderedProjects().size(), 2u);
  EXPECT_EQ(host->orderedProjects()[0].name, "app");
  EXPECT_EQ(host->catalogEntry(web.directory.string())->first, ProjectChatHost::projectID(web.directory));

  // A rename alone is no change, but is kept; a new order is one.
  EXPECT_FALSE(host->rebuildCatalog({StudioCatalogProject("renamed", app.directory), web}));
  EXPECT_EQ(host->orderedProjects()[0].name, "renamed");
  EXPECT_TRUE(host->rebuildCatalog({web, app}));
}

TEST_F(DeliveryTest, AnUnreadableStateDatabaseKeepsTheCatalog) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 program is needed";
  const auto app = project("app");
  const auto home = temp.path() / "codex";
  std::filesystem::create_directories(home);
  const std::string sql =
      "CREATE TABLE projects(id TEXT, name TEXT, position INTEGER);"
      "CREATE TABLE project_roots(project_id TEXT, path TEXT, position INTEGER);"
      "INSERT INTO projects VALUES('p1','app',0);"
      "INSERT INTO project_roots VALUES('p1','" + app.directory.string() + "',0);";
  ASSERT_EQ(std::system(("sqlite3 " + shellQuoted((home / "state_5.sqlite").string()) + " " + shellQuoted(sql)).c_str()), 0);
  host->reloadCatalogFromCodexState();
  ASSERT_EQ(host->orderedProjects().size(), 1u);

  std::filesystem::remove(home / "state_5.sqlite");
  std::ofstream(home / "state_5.sqlite") << std::string(4096, 'x');
  host->reloadCatalogFromCodexState();
  EXPECT_EQ(host->orderedProjects().size(), 1u);
  EXPECT_EQ(host->orderedProjects()[0].id, ProjectChatHost::projectID(app.directory));
}

}  // namespace
}  // namespace hx::test
