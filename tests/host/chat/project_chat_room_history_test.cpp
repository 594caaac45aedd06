// Reads of one thread by a Codex client of their own (a scripted stand-in
// for the app-server), in virtual time: the watchdogs, the failures that
// give no snapshot, and a room opening that replays the thread's newest
// turns.

#include "host/codex/server/codex_feature_probe.h"
#include "tests/host/chat/chat_host_fixture.h"
#include "tests/host/codex/support/codex_process_fixture.h"

namespace hx::test {
namespace {

using Snapshot = StudioCLIThreadSnapshot;

const std::string openedThread = "0199a0c2-0000-7000-8000-0000000000e1";

Json awaitAndReply(const std::string& method, const Json& reply) {
  return Json::array({{{"await", method}}, {{"reply", reply}}});
}
Json codexHandshake() {
  return Json::array({{{"await", "initialize"}}, {{"reply", {{"result", {{"userAgent", "fake/1"}}}}}},
                      {{"await", "initialized"}}});
}
// A turn with one user message; images as local files.
Json userTurn(const std::string& id, const std::string& text, const std::vector<std::string>& images = {}) {
  Json content = Json::array({{{"type", "text"}, {"text", text}}});
  for (const auto& image : images) content.push_back({{"type", "localImage"}, {"path", "/pictures/" + image}});
  return {{"id", id}, {"items", Json::array({{{"type", "userMessage"}, {"id", id + "-u"}, {"content", content}}})}};
}
Json threadAnswer(const std::string& name, const Json& turns) {
  return {{"result", {{"thread", {{"id", openedThread}, {"name", name}, {"turns", turns}}}}}};
}

class CodexReadTest : public ChatHostTest {
 protected:
  void SetUp() override {
    shellHelper = terminalHelper();
    // The host's own history requests, not the recording workspace.
    workspace.reset();
    ChatHostTest::SetUp();
    CodexFeatureProbe::forgetRemembered();
    codexCLI = fakeCodexCli().string();
    app = catalogOf({"App"})[0];
  }

  StudioCLI::Options client() const { return host->codexClientOptions(*codexCLI, temp.path()); }

  ChatPacket openRequest(const Uuid& room) {
    ChatPacket p{.kind = "open"};
    p.room = room;
    p.project = app;
    p.cursor = 0;
    return p;
  }
  // What the device gets until "opened" and everything queued after it.
  std::vector<ChatPacket> awaitOpened(Device& d) {
    std::vector<ChatPacket> got;
    EXPECT_TRUE(loop.runUntil([&] {
      for (ChatPacket& p : packetsTo(d)) got.push_back(std::move(p));
      return std::ranges::any_of(got, [](const ChatPacket& p) { return p.kind == "opened"; });
    }));
    loop.runUntilIdle();
    for (ChatPacket& p : packetsTo(d)) got.push_back(std::move(p));
    return got;
  }
  static std::vector<ChatLine> linesOf(const std::vector<ChatPacket>& packets) {
    std::vector<ChatLine> out;
    for (const auto& p : packets) {
      if (p.kind == "lines") out.push_back(p.lines->front());
    }
    return out;
  }

  FakeCodexSetup fake{temp.path()};
  std::string app;
};

// --- The one-off reads ----------------------------------------------------------------

TEST_F(CodexReadTest, AHangingServerIsClosedByTheWatchdog) {
  struct Case {
    std::string name;
    bool roomOpen;
    Seconds limit;
  };
  const Case cases[] = {
      {"history read", false, ProjectChatHost::fetchThreadSnapshotWatchdog},
      {"room opening", true, ProjectChatHost::fetchRoomOpenThreadWatchdog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in takes the handshake and never answers it.
    fake.script(Json::array({{{"await", "initialize"}}}));
    const std::size_t seen = fake.messages().size();
    std::optional<std::optional<Snapshot>> result;
    TaskHandle handle = spawn(loop, "fetch", [&]() -> Task<void> {
      Task<std::optional<Snapshot>> fetch =
          c.roomOpen ? ProjectChatHost::fetchRoomOpenThread(loop, client(), openedThread)
                     : ProjectChatHost::fetchThreadSnapshot(loop, client(),
                                                            ProjectChatHost::HistoryRead{.threadID = openedThread});
      result = co_await std::move(fetch);
    });
    ASSERT_TRUE(loop.runUntil([&] { return fake.messages().size() > seen; }));
    loop.advance(c.limit - Seconds(0.1));
    loop.runUntilIdle();
    EXPECT_FALSE(result.has_value());
    loop.advance(Seconds(0.1));
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
  }
}

TEST_F(CodexReadTest, FailedReadsGiveNoSnapshot) {
  // A server repeating its page cursor.
  fake.script(fakeActions(
      {codexHandshake(), awaitAndReply("thread/read", {{"result", {{"thread", {{"id", openedThread}}}}}}),
       awaitAndReply("thread/turns/list", {{"result", {{"data", {userTurn("t2", "b")}}, {"nextCursor", "c1"}}}}),
       awaitAndReply("thread/turns/list", {{"result", {{"data", {userTurn("t1", "a")}}, {"nextCursor", "c1"}}}})}));
  std::optional<std::optional<Snapshot>> result;
  TaskHandle handle = spawn(loop, "fetch", [&]() -> Task<void> {
    Task<std::optional<Snapshot>> fetch =
        ProjectChatHost::fetchThreadSnapshot(loop, client(), ProjectChatHost::HistoryRead{.threadID = openedThread});
    result = co_await std::move(fetch);
  });
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_EQ(fake.messages().size(), 5u);

  // A tool that cannot run: nothing, at once, and no watchdog.
  result.reset();
  const std::size_t timers = loop.pendingTimers();
  StudioCLI::Options broken = client();
  broken.cliPath = (temp.path() / "no-codex").string();
  TaskHandle second = spawn(loop, "fetch", [&]() -> Task<void> {
    Task<std::optional<Snapshot>> fetch = ProjectChatHost::fetchRoomOpenThread(loop, broken, openedThread);
    result = co_await std::move(fetch);
  });
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_EQ(loop.pendingTimers(), timers);
}

// --- Room openings ----------------------------------------------------------------------

TEST_F(CodexReadTest, ARoomOpeningReplaysTheNewestTwentyTurns) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, openedThread, d.id, std::string("Room"));
  broker->openedSettings = ChatThreadLiveSettings{.model = "attached"};
  broker->activeTurns[openedThread] = ProjectChatBroker::ActiveTurnSnapshot{.turnID = "t25"};
  Json turns = Json::array();
  for (int t = 1; t <= 25; ++t) turns.push_back(userTurn("t" + std::to_string(t), "message " + std::to_string(t)));
  fake.script(fakeActions({codexHandshake(), awaitAndReply("thread/read", threadAnswer("Thread title", turns))}));

  packetFrom(d, openRequest(room));
  const auto got = awaitOpened(d);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().kind, "opened");
  EXPECT_EQ(got.front().text, "Thread title");
  EXPECT_EQ(got.front().threadSettings->model, "attached");
  EXPECT_EQ(got.back().kind, "turnStateChanged");
  const auto lines = linesOf(got);
  ASSERT_EQ(lines.size(), 20u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, "message " + std::to_string(i + 6));
    EXPECT_EQ(lines[i].codexTurnID, "t" + std::to_string(i + 6));
    EXPECT_EQ(lines[i].origin, MessageOrigin::host);
  }
  EXPECT_EQ(host->rooms().at(room).name, "Thread title");
  // The lines wait for the device's acknowledgement.
  EXPECT_EQ(host->pendingDeliveries().at(d.id).size(), 20u);
  EXPECT_EQ(brokerCalls("openThread"), std::vector<std::string>{"openThread " + openedThread + " " +
                                                                 project("App").directory.string()});
}

TEST_F(CodexReadTest, LongTextsArriveInPiecesWithThePhotoOnTheFirst) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, openedThread, d.id, std::string("Thread title"));
  // 9000 scalars of two bytes each.
  std::string text;
  for (int i = 0; i < 9000; ++i) text += "é";
  const Json turns = Json::array({userTurn("t1", text, {"a.png"}), userTurn("t2", "", {"b.png", "c.png"})});
  fake.script(fakeActions({codexHandshake(), awaitAndReply("thread/read", threadAnswer("Thread title", turns))}));

  packetFrom(d, openRequest(room));
  const auto lines = linesOf(awaitOpened(d));
  ASSERT_EQ(lines.size(), 4u);
  const std::size_t sizes[] = {8000, 8000, 2000, 0};
  std::set<Uuid> ids;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].text.size(), sizes[i]);
    ids.insert(lines[i].id);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(lines[0].text + lines[1].text + lines[2].text, text);
  EXPECT_EQ(lines[0].attachment, (ChatAttachmentMeta{.kind = "photo", .names = {"a.png"}}));
  EXPECT_FALSE(lines[1].attachment || lines[2].attachment);
  EXPECT_EQ(lines[3].attachment, (ChatAttachmentMeta{.kind = "photo", .names = {"b.png", "c.png"}}));
  // A title equal to the room's name renames nothing.
  EXPECT_EQ(host->rooms().at(room).name, "Thread title");
}

TEST_F(CodexReadTest, ACallOrAnotherThreadKeepsTheHistoryOut) {
  auto& d = online("Phone");
  const std::string laterThread = "0199a0c2-0000-7000-8000-0000000000e2";
  broker->activeTurns[openedThread] = ProjectChatBroker::ActiveTurnSnapshot{.turnID = "t1"};
  struct Case {
    std::string name;
    bool inCall;
    std::string roomThread;
  };
  const Case cases[] = {
      {"a voice call runs in the room", true, openedThread},
      {"the room moved to another thread", false, laterThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid room = Uuid::random();
    host->joinOrCreateRoom(room, app, c.roomThread, d.id, std::string("Room"));
    voice->table.clear();
    if (c.inCall) voice->table.push_back(ChatCall{.id = Uuid::random(), .room = room, .origin = d.id, .phone = d.id});
    fake.script(fakeActions({codexHandshake(), awaitAndReply("thread/read", threadAnswer("New title",
                                                                                        Json::array({userTurn("t1", "hi")})))}));
    const Uuid request = Uuid::random();
    host->openRoomHistory(*codexCLI, project("App").directory, openedThread, room, request, d.id);
    const auto got = awaitOpened(d);
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"opened", "turnStateChanged"}));
    EXPECT_EQ(got[0].request, request);
    EXPECT_EQ(got[0].thread, c.roomThread);
    EXPECT_EQ(got[0].text, "Room");
    EXPECT_EQ(host->rooms().at(room).name, "Room");
  }
}

TEST_F(CodexReadTest, AHangingReadStillOpensTheRoomAfterThreeSeconds) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, openedThread, d.id, std::string("Room"));
  broker->activeTurns[openedThread] = ProjectChatBroker::ActiveTurnSnapshot{.turnID = "t1"};
  fake.script(fakeActions({codexHandshake(), Json::array({{{"await", "thread/read"}}})}));
  packetFrom(d, openRequest(room));
  ASSERT_TRUE(loop.runUntil([&] { return fake.messages().size() >= 3; }));
  loop.advance(Seconds(2.9));
  loop.runUntilIdle();
  EXPECT_TRUE(packetsTo(d).empty());
  loop.advance(Seconds(0.1));
  const auto got = awaitOpened(d);
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"opened", "turnStateChanged"}));
  EXPECT_EQ(got[0].text, "Room");
}

TEST_F(CodexReadTest, ADeviceThatLeftDuringTheReadGetsNothing) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, openedThread, d.id, std::string("Room"));
  fake.script(fakeActions({codexHandshake(), Json::array({{{"await", "thread/read"}}})}));
  packetFrom(d, openRequest(room));
  ASSERT_TRUE(loop.runUntil([&] { return fake.messages().size() >= 3; }));
  host->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[room].members.erase(d.id); });
  // The watchdog fails the read at once; the rest runs on the loop.
  loop.advance(ProjectChatHost::fetchRoomOpenThreadWatchdog);
  loop.runUntilIdle();
  EXPECT_TRUE(packetsTo(d).empty());
  EXPECT_TRUE(brokerCalls("openThread").empty());
}

}  // namespace
}  // namespace hx::test
