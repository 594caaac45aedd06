// Rooms and turns of the chat host: opening a room and what follows the
// "opened" reply, a message's submission and its outcome, the live state of
// a running turn, and chat commands.

#include "host/codex/rpc/studio_errors.h"
#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

class ChatRoomsTest : public ChatHostTest {
 protected:
  void SetUp() override {
    ChatHostTest::SetUp();
    const auto ids = catalogOf({"app", "web"});
    app = ids[0];
    web = ids[1];
  }

  static ChatPacket opening(std::optional<Uuid> room, std::optional<std::string> project,
                            std::optional<std::string> thread) {
    ChatPacket p{.kind = "open"};
    p.room = room;
    p.project = std::move(project);
    p.thread = std::move(thread);
    return p;
  }
  static ChatPacket text(const Uuid& room, const std::string& project, std::string body) {
    ChatPacket p{.kind = "text"};
    p.room = room;
    p.project = project;
    p.text = std::move(body);
    return p;
  }
  static ChatPacket slash(const Uuid& room, ChatSlashActionRequest::Command command,
                          std::optional<std::string> argument = std::nullopt) {
    ChatPacket p{.kind = "slashAction"};
    p.room = room;
    p.slashAction = ChatSlashActionRequest{.command = command, .argument = std::move(argument)};
    return p;
  }
  static std::vector<ChatPacket> without(const std::vector<ChatPacket>& packets, const std::string& kind) {
    std::vector<ChatPacket> out;
    for (const auto& p : packets) {
      if (p.kind != kind) out.push_back(p);
    }
    return out;
  }
  std::filesystem::path folderOf(const std::string& id) const { return host->catalog().at(id).directory; }

  std::string app;
  std::string web;
};

// --- Opening --------------------------------------------------------------------------

TEST_F(ChatRoomsTest, OpenWithoutRoomOrThreadUsesTheRequestAsRoom) {
  auto& d = online("Phone");
  const ChatPacket p = opening(std::nullopt, app, std::nullopt);
  packetFrom(d, p);
  const auto got = packetsTo(d);
  ASSERT_EQ(kinds(got), std::vector<std::string>{"opened"});
  EXPECT_EQ(got[0].request, p.request);
  EXPECT_EQ(got[0].room, p.request);
  EXPECT_EQ(got[0].project, app);
  EXPECT_EQ(got[0].text, "app");
  EXPECT_FALSE(got[0].thread);
  EXPECT_FALSE(got[0].threadSettings);
  EXPECT_FALSE(got[0].queueItems);
  EXPECT_TRUE(brokerCalls("openThread").empty());
}

TEST_F(ChatRoomsTest, OpenForAThreadReopensTheDevicesRoomOfIt) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, "thread-1", d.id, std::nullopt);
  packetFrom(d, opening(Uuid::random(), app, "thread-1"));
  const auto got = packetsTo(d);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].kind, "opened");
  EXPECT_EQ(got[0].room, room);
  EXPECT_EQ(host->rooms().size(), 1u);

  // Not a member of it: the thread goes through the project's thread list.
  auto& other = online("Tablet");
  const ChatPacket p = opening(std::nullopt, app, "thread-1");
  packetFrom(other, p);
  EXPECT_TRUE(packetsTo(other).empty());
  EXPECT_EQ(workspace->calls,
            std::vector<std::string>{"openThreadRoom app " + p.request.toString() + " thread-1 " + other.id});
}

TEST_F(ChatRoomsTest, OpenForARoomOfAnotherProjectGetsNoReply) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, d.id, std::nullopt);
  packetFrom(other, opening(room, web, std::nullopt));
  EXPECT_TRUE(packetsTo(other).empty());
  EXPECT_FALSE(host->rooms().at(room).members.contains(other.id));
}

TEST_F(ChatRoomsTest, OpenInANewWorktreeOnlyForACatalogProject) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  ChatPacket p = opening(room, app, std::nullopt);
  p.worktreeBranch = "";
  packetFrom(d, p);
  EXPECT_TRUE(packetsTo(d).empty());
  EXPECT_EQ(workspace->calls, std::vector<std::string>{"openRoomInWorktree app  " + room.toString() + " " + d.id});

  // The room's project left the catalog: the branch is ignored.
  host->rebuildCatalog({host->catalog().at(web)});
  packetFrom(d, p);
  EXPECT_EQ(kinds(packetsTo(d)), std::vector<std::string>{"opened"});
  EXPECT_EQ(workspace->calls.size(), 1u);
}

TEST_F(ChatRoomsTest, OpenABoundRoomByCursorCallAndCodexCLI) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, "thread-1", d.id, std::nullopt);
  broker->settings["thread-1"] = ChatThreadLiveSettings{.model = "live"};
  broker->openedSettings = ChatThreadLiveSettings{.model = "attached"};

  struct Case {
    std::string name;
    std::optional<std::int64_t> cursor;
    bool inCall;
    bool hasCLI;
    std::vector<std::string> packets;
    bool history;
  };
  const std::vector<Case> cases = {
      {"cursor 0: the history", 0, false, true, {}, true},
      {"cursor 1: at once, then attached", 1, false, true, {"opened", "threadSettingsChanged", "queueUpdated"}, false},
      {"no cursor", std::nullopt, false, true, {"opened", "threadSettingsChanged", "queueUpdated"}, false},
      {"cursor 0 in a call", 0, true, true, {"opened", "threadSettingsChanged", "queueUpdated"}, false},
      {"cursor 0 without the Codex CLI", 0, false, false, {"opened"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace->calls.clear();
    broker->calls.clear();
    voice->table.clear();
    if (c.inCall) voice->table.push_back(ChatCall{.id = Uuid::random(), .room = room, .origin = d.id, .phone = d.id});
    codexCLI = c.hasCLI ? std::optional<std::string>("/usr/bin/codex") : std::nullopt;
    ChatPacket p = opening(room, app, std::nullopt);
    p.cursor = c.cursor;
    packetFrom(d, p);
    const auto got = packetsTo(d);
    EXPECT_EQ(kinds(got), c.packets);
    EXPECT_EQ(workspace->calls,
              c.history ? std::vector<std::string>{"openRoomHistory /usr/bin/codex thread-1 " + room.toString() + " " +
                                                   p.request.toString() + " " + d.id}
                        : std::vector<std::string>{});
    if (got.empty()) continue;
    EXPECT_EQ(got[0].request, p.request);
    EXPECT_EQ(got[0].thread, "thread-1");
    if (c.packets.size() == 1) {
      // Without the CLI: the room only.
      EXPECT_FALSE(got[0].threadSettings);
      EXPECT_TRUE(brokerCalls("openThread").empty());
      continue;
    }
    EXPECT_EQ(got[0].threadSettings->model, "live");
    EXPECT_FALSE(got[0].queueItems);  // an empty queue is left out here...
    EXPECT_EQ(got[1].threadSettings->model, "attached");
    EXPECT_NE(got[1].request, p.request);
    EXPECT_EQ(got[2].queueItems, std::vector<ChatQueuedSubmissionItem>{});  // ...and sent after attaching
    EXPECT_EQ(brokerCalls("openThread"), std::vector<std::string>{"openThread thread-1 " + folderOf(app).string()});
  }
}

TEST_F(ChatRoomsTest, OpenedCarriesANonEmptyQueue) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, "thread-1", d.id, std::nullopt);
  const ChatQueuedSubmissionItem item{.id = "q1", .clientMessageID = "c1", .text = "later"};
  broker->queues["thread-1"] = {item};
  packetFrom(d, opening(room, app, std::nullopt));
  const auto got = packetsTo(d);
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"opened", "queueUpdated", "queueUpdated"}));
  EXPECT_EQ(got[0].queueItems, std::vector<ChatQueuedSubmissionItem>{item});
}

// --- Submissions ----------------------------------------------------------------------

TEST_F(ChatRoomsTest, FirstMessageBindsTheRoomSecondGoesToItsThread) {
  auto& d = online("Phone");
  auto& watcher = online("Desk");
  ProjectChatHostTestAccess::workspaceDevices(*host).insert(watcher.id);
  ProjectChatHostTestAccess::configCache(*host) =
      CodexModelConfigSummary{.selectedModel = "gpt-x", .availableModels = {CodexModelOption{.id = "gpt-x"}}};
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, d.id, "Bugfix");
  const CodexConfigEdit pending{.collaborationMode = "plan", .threadScoped = true};
  host->changeRooms([&](auto& rooms) { rooms[room].pendingSettingsEdit = pending; });
  broker->outcomes = {{.threadID = "thread-9", .turnID = "turn-1"},
                      {.threadID = "thread-9", .queued = true},
                      {.threadID = "thread-9", .turnID = "turn-3"}};

  const ChatPacket first = text(room, app, "fix it");
  packetFrom(d, first);
  ASSERT_EQ(broker->submissions.size(), 1u);
  const auto& s1 = broker->submissions[0];
  EXPECT_FALSE(s1.threadID);
  EXPECT_EQ(s1.cwd, folderOf(app));
  EXPECT_EQ(s1.input,
            (std::vector<Json>{Json{{"type", "text"}, {"text", "fix it"}, {"text_elements", Json::array()}}}));
  EXPECT_EQ(s1.clientMessageID, first.request);
  EXPECT_EQ(s1.threadName, "Bugfix");
  EXPECT_EQ(s1.settingsEdit, pending);
  EXPECT_EQ(s1.modelID, "gpt-x");
  EXPECT_EQ(host->rooms().at(room).thread, "thread-9");
  EXPECT_FALSE(host->rooms().at(room).pendingSettingsEdit);
  auto got = packetsTo(d);
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"ack", "thread"}));
  EXPECT_EQ(got[1].thread, "thread-9");
  EXPECT_EQ(got[1].turnID, "turn-1");
  EXPECT_EQ(got[1].clientMessageID, first.request);
  const auto changed = packetsTo(watcher);
  ASSERT_EQ(kinds(changed), std::vector<std::string>{"catalogChanged"});
  EXPECT_EQ(changed[0].project, app);

  // Queued without a turn: nothing announced.
  packetFrom(d, text(room, app, "and this"));
  EXPECT_EQ(broker->submissions[1].threadID, "thread-9");
  EXPECT_FALSE(broker->submissions[1].threadName);
  EXPECT_FALSE(broker->submissions[1].settingsEdit);
  EXPECT_EQ(kinds(packetsTo(d)), std::vector<std::string>{"ack"});
  packetFrom(d, text(room, app, "and that"));
  EXPECT_EQ(kinds(packetsTo(d)), (std::vector<std::string>{"ack", "thread"}));
  EXPECT_TRUE(packetsTo(watcher).empty());
}

TEST_F(ChatRoomsTest, ARoomNamedLikeItsProjectGivesTheThreadNoName) {
  auto& d = online("Phone");
  packetFrom(d, text(Uuid::random(), app, "hello"));
  ASSERT_EQ(broker->submissions.size(), 1u);
  EXPECT_FALSE(broker->submissions[0].threadName);
}

TEST_F(ChatRoomsTest, RejectedCarriesTheReasonToTheRoomOrTheSender) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"app-server error", std::make_exception_ptr(StudioCLIError(-32600, "thread is busy")), "thread is busy"},
      {"launch error", std::make_exception_ptr(StudioLaunchError(StudioLaunchError::Kind::missingCLI)),
       StudioLaunchError(StudioLaunchError::Kind::missingCLI).what()},
  };
  auto& d = online("Phone");
  auto& other = online("Tablet");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->failures["submit"] = c.error;
    const Uuid room = Uuid::random();
    host->joinOrCreateRoom(room, app, std::nullopt, other.id, std::nullopt);
    const ChatPacket message = text(room, app, "hello");
    packetFrom(d, message);
    for (Device* device : {&d, &other}) {
      const auto rejected = without(without(packetsTo(*device), "ack"), "lines");
      ASSERT_EQ(kinds(rejected), std::vector<std::string>{"rejected"});
      EXPECT_EQ(rejected[0].request, message.request);
      EXPECT_EQ(rejected[0].room, room);
      EXPECT_EQ(rejected[0].project, app);
      EXPECT_EQ(rejected[0].text, c.text);
      EXPECT_FALSE(rejected[0].thread);
    }
    EXPECT_FALSE(host->rooms().at(room).thread);
  }

  // The room went while Codex answered: only the sender hears of it.
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, other.id, std::nullopt);
  broker->during = [&](const std::string&) { host->changeRooms([&](auto& rooms) { rooms.erase(room); }); };
  packetFrom(d, text(room, app, "hello"));
  const auto rejected = without(packetsTo(d), "ack");
  ASSERT_EQ(kinds(rejected), std::vector<std::string>{"rejected"});
  EXPECT_EQ(rejected[0].project, app);
  EXPECT_TRUE(without(packetsTo(other), "lines").empty());
}

// --- Turn state -----------------------------------------------------------------------

TEST_F(ChatRoomsTest, PublishTurnStateSendsTheRunningTurnQueueAndApprovals) {
  auto& d = online("Phone");
  auto& outsider = online("Tablet");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, "thread-1", d.id, std::nullopt);
  packetsTo(d);

  host->publishTurnState(room, "thread-1", d.id);
  EXPECT_TRUE(packetsTo(d).empty());

  broker->activeTurns["thread-1"] = {
      .turnID = "turn-1",
      .traces = {ChatTurnTrace{.turnID = "turn-1"}, ChatTurnTrace{.turnID = "turn-1", .segmentIndex = 1}},
      .assistantMessages = {{.itemID = "item-1", .text = "", .turnSequence = 2}}};
  broker->settings["thread-1"] = ChatThreadLiveSettings{.model = "live"};
  host->publishTurnState(room, "thread-1", d.id);
  auto got = packetsTo(d);
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"turnStateChanged", "traceUpdated", "traceUpdated"}));
  EXPECT_EQ(got[0].turnID, "turn-1");
  EXPECT_EQ(got[0].threadSettings->model, "live");
  EXPECT_EQ(got[2].turnTrace->segmentIndex, 1);
  EXPECT_EQ(got[1].text, "app");

  // A streaming entry with text goes out as a reliable line, with the id the
  // final line of the entry will have, each time it is published.
  broker->activeTurns["thread-1"].assistantMessages[0].text = "partial";
  ChatApproval approval;
  approval.id = Uuid::random();
  broker->approvals["thread-1"] = {approval};
  broker->queues["thread-1"] = {ChatQueuedSubmissionItem{.id = "q1", .clientMessageID = "c1", .text = "next"}};
  const Uuid stable = ChatLine::stableID("thread-1", "turn-1", 2, "assistant");
  for (int round = 0; round < 2; ++round) {
    host->publishTurnState(room, "thread-1", d.id);
    got = packetsTo(d);
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"turnStateChanged", "traceUpdated", "traceUpdated", "lines",
                                                    "queueUpdated", "approvalRequest"}));
    const ChatLine& line = got[3].lines->front();
    EXPECT_EQ(line.id, stable);
    EXPECT_EQ(line.text, "partial");
    EXPECT_EQ(line.origin, MessageOrigin::host);
    EXPECT_EQ(line.isStreaming, true);
    EXPECT_EQ(line.codexItemID, "item-1");
    EXPECT_EQ(got[5].approval->room, room);
  }
  EXPECT_EQ(host->pendingDeliveries().at(d.id).size(), 2u);

  host->publishTurnState(room, "thread-1", outsider.id);
  host->publishTurnState(Uuid::random(), "thread-1", d.id);
  EXPECT_TRUE(packetsTo(outsider).empty());
  EXPECT_TRUE(packetsTo(d).empty());
}

// --- Chat commands --------------------------------------------------------------------

TEST_F(ChatRoomsTest, PlanModeBeforeTheFirstMessageLivesInTheRoom) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  using Command = ChatSlashActionRequest::Command;
  struct Case {
    std::string name;
    std::optional<std::string> pendingMode;
    std::optional<std::string> argument;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"ON with blank and line break", std::nullopt, " ON\n", "plan"},
      {"toggle from Plan", "Plan", std::nullopt, "default"},
      {"toggle from nothing", std::nullopt, std::nullopt, "plan"},
      {"toggle from default", "default", "maybe", "plan"},
      {"0 when not in plan mode", std::nullopt, "0", "default"},
      {"exit", "plan", "exit", "default"},
      {"true", "default", "true", "plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid room = Uuid::random();
    host->joinOrCreateRoom(room, app, std::nullopt, d.id, std::nullopt);
    host->joinOrCreateRoom(room, app, std::nullopt, other.id, std::nullopt);
    host->changeRooms([&](auto& rooms) {
      rooms[room].pendingSettingsEdit =
          CodexConfigEdit{.model = "kept", .collaborationMode = c.pendingMode, .threadScoped = false};
    });
    packetFrom(d, slash(room, Command::plan, c.argument));
    const auto& edit = host->rooms().at(room).pendingSettingsEdit;
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->collaborationMode, c.mode);
    EXPECT_EQ(edit->threadScoped, true);
    EXPECT_EQ(edit->model, "kept");
    for (Device* device : {&d, &other}) {
      const auto got = packetsTo(*device);
      ASSERT_EQ(kinds(got), (std::vector<std::string>{"threadSettingsChanged", "lines"}));
      EXPECT_EQ(got[0].threadSettings->collaborationMode, c.mode);
      EXPECT_FALSE(got[0].thread);
      EXPECT_EQ(lineTexts(got),
                std::vector<std::string>{c.mode == "plan" ? "system: Plan mode on." : "system: Plan mode off."});
    }
  }
  EXPECT_TRUE(brokerCalls("runCommand").empty());
}

TEST_F(ChatRoomsTest, OtherCommandsGoToTheBrokerOrTheWorktreeSwitch) {
  auto& d = online("Phone");
  using Command = ChatSlashActionRequest::Command;
  const Uuid bound = Uuid::random();
  host->joinOrCreateRoom(bound, app, "thread-1", d.id, std::nullopt);
  packetFrom(d, slash(bound, Command::plan, "on"));
  packetFrom(d, slash(bound, Command::compact));
  const Uuid unbound = Uuid::random();
  host->joinOrCreateRoom(unbound, app, std::nullopt, d.id, std::nullopt);
  host->changeRooms([&](auto& rooms) { rooms[unbound].cwdOverride = "/work/tree"; });
  packetFrom(d, slash(unbound, Command::review));
  packetFrom(d, slash(unbound, Command::createWorktree, "feature"));
  const std::string folder = folderOf(app).string();
  EXPECT_EQ(brokerCalls("runCommand"),
            (std::vector<std::string>{"runCommand thread-1 " + folder + " -", "runCommand thread-1 " + folder + " -",
                                      "runCommand - /work/tree -"}));
  EXPECT_EQ(workspace->calls, std::vector<std::string>{"switchChatToWorktree app " + unbound.toString()});
  EXPECT_FALSE(host->rooms().at(bound).pendingSettingsEdit);
  EXPECT_TRUE(packetsTo(d).empty());
}

TEST_F(ChatRoomsTest, FailedCommandsAreReported) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  using Command = ChatSlashActionRequest::Command;
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, "thread-1", d.id, std::nullopt);
  host->joinOrCreateRoom(room, app, std::nullopt, other.id, std::nullopt);
  packetsTo(d);
  packetsTo(other);
  broker->failures["runCommand"] = std::make_exception_ptr(StudioCLIError(-32603, "compaction failed"));

  // A failed compact: one system line with the message to every member.
  packetFrom(d, slash(room, Command::compact));
  for (Device* device : {&d, &other}) {
    const auto got = packetsTo(*device);
    EXPECT_EQ(lineTexts(got), std::vector<std::string>{"system: compaction failed"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lines->front().origin, MessageOrigin::client);
  }

  // A failed side question without an argument: only the asker hears.
  packetFrom(d, slash(room, Command::side));
  auto got = packetsTo(d);
  ASSERT_EQ(kinds(got), std::vector<std::string>{"sideChatReply"});
  EXPECT_EQ(got[0].thread, "thread-1");
  EXPECT_EQ(got[0].sideChat->parentThreadID, "thread-1");
  EXPECT_EQ(got[0].sideChat->question, "");
  EXPECT_EQ(got[0].sideChat->answer, "");
  EXPECT_EQ(got[0].sideChat->error, "compaction failed");
  EXPECT_FALSE(got[0].sideChat->isStreaming);
  EXPECT_TRUE(packetsTo(other).empty());

  // The room's thread cleared while the command ran.
  broker->during = [&](const std::string&) { host->changeRooms([&](auto& rooms) { rooms[room].thread.reset(); }); };
  packetFrom(d, slash(room, Command::side, "why?"));
  got = packetsTo(d);
  ASSERT_EQ(kinds(got), std::vector<std::string>{"sideChatReply"});
  EXPECT_EQ(got[0].thread, "thread-1");
  EXPECT_EQ(got[0].sideChat->parentThreadID, "");
  EXPECT_EQ(got[0].sideChat->question, "why?");

  // A command that succeeds sends nothing from here.
  broker->failures.clear();
  broker->during = nullptr;
  packetFrom(d, slash(room, Command::fork));
  EXPECT_TRUE(packetsTo(d).empty());
}

}  // namespace
}  // namespace hx::test
