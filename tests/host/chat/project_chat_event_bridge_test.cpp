// The broker's events as the devices see them: who gets which packet for a
// turn, a long answer cut into lines, threads re-bound, renamed and removed,
// the catalog refreshed, approvals put in front of the right devices.

#include <algorithm>

#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

using Broker = HostCodexBroker;

class EventBridgeTest : public ChatHostTest {
 protected:
  // Rooms of project `project` bound to `thread`, joined by the devices.
  Uuid room(const std::string& project, const std::string& thread, const std::vector<Device*>& members,
            const std::string& name = "Room") {
    const Uuid id = Uuid::random();
    for (Device* d : members) EXPECT_TRUE(host->joinOrCreateRoom(id, project, thread, d->id, name));
    return id;
  }
  void workspace(const std::vector<Device*>& devices) {
    auto& set = ProjectChatHostTestAccess::workspaceDevices(*host);
    set.clear();
    for (Device* d : devices) set.insert(d->id);
  }
  void emit(Broker::Event event) {
    broker->emit(std::move(event));
    loop.runUntilIdle();
  }
  // Forgets what the devices were sent so far.
  void drain() {
    for (auto& [name, d] : devices) packetsTo(d);
  }
  static std::vector<ChatPacket> ofKind(const std::vector<ChatPacket>& packets, const std::string& kind) {
    std::vector<ChatPacket> out;
    std::ranges::copy_if(packets, std::back_inserter(out), [&](const ChatPacket& p) { return p.kind == kind; });
    return out;
  }
};

TEST_F(EventBridgeTest, ATurnStartReachesEachRoomAndOnlyTheOtherWorkspaceDevicesWithoutRoom) {
  const auto ids = catalogOf({"alpha"});
  Device& a = online("A");
  Device& b = online("B");
  Device& w = online("W");
  const Uuid one = room(ids[0], "T", {&a, &b});
  const Uuid two = room(ids[0], "T", {&a});
  workspace({&a, &w});
  drain();

  ChatThreadLiveSettings settings;
  settings.isWorktree = true;
  emit(Broker::TurnStarted{.threadID = "T", .turnID = "turn-1", .settings = settings});

  const auto toA = packetsTo(a);
  for (const Uuid& r : {one, two}) {
    SCOPED_TRACE(r.toString());
    for (const std::string kind : {"thread", "turnStateChanged", "threadSettingsChanged"}) {
      const auto inRoom = std::ranges::count_if(toA, [&](const ChatPacket& p) { return p.kind == kind && p.room == r; });
      EXPECT_EQ(inRoom, 1) << kind;
    }
  }
  for (const ChatPacket& p : ofKind(toA, "turnStateChanged")) {
    EXPECT_EQ(p.turnID, "turn-1");
    EXPECT_EQ(p.project, ids[0]);
    EXPECT_EQ(p.threadSettings, settings);
    EXPECT_FALSE(p.text);
  }
  EXPECT_FALSE(std::ranges::any_of(toA, [](const ChatPacket& p) { return !p.room; })) << "no room-less packet";
  EXPECT_EQ(ofKind(packetsTo(b), "turnStateChanged").size(), 1u);

  const auto toW = packetsTo(w);
  ASSERT_EQ(toW.size(), 1u);
  EXPECT_EQ(toW[0].kind, "turnStateChanged");
  EXPECT_EQ(toW[0].thread, "T");
  EXPECT_EQ(toW[0].turnID, "turn-1");
  EXPECT_FALSE(toW[0].room || toW[0].project || toW[0].threadSettings);
  EXPECT_TRUE(host->knownRunningThreads().contains("T"));

  // Without settings, and for a thread no room shows.
  emit(Broker::TurnStarted{.threadID = "U", .turnID = "turn-2"});
  EXPECT_EQ(packetsTo(a).size(), 1u);
  EXPECT_EQ(packetsTo(w).size(), 1u);
  EXPECT_TRUE(host->knownRunningThreads().contains("U"));

  emit(Broker::TurnStarted{.threadID = "T", .turnID = "turn-3"});
  const auto again = packetsTo(b);
  EXPECT_TRUE(ofKind(again, "threadSettingsChanged").empty());
  for (const ChatPacket& p : ofKind(again, "turnStateChanged")) EXPECT_FALSE(p.threadSettings);
}

TEST_F(EventBridgeTest, ATurnEndCarriesItsStatusAndReannouncesTheThread) {
  const auto ids = catalogOf({"alpha"});
  Device& a = online("A");
  Device& w = online("W");
  const Uuid r = room(ids[0], "T", {&a});
  workspace({&w});
  emit(Broker::TurnStarted{.threadID = "T", .turnID = "turn-1"});
  drain();

  emit(Broker::TurnCompleted{.threadID = "T", .turnID = "turn-1", .status = "interrupted"});
  const auto toA = packetsTo(a);
  ASSERT_EQ(kinds(toA), (std::vector<std::string>{"turnStateChanged", "thread"}));
  EXPECT_EQ(toA[0].room, r);
  EXPECT_EQ(toA[0].text, "interrupted");
  EXPECT_FALSE(toA[0].turnID);
  EXPECT_EQ(toA[1].turnID, "turn-1");
  EXPECT_FALSE(toA[1].clientMessageID);
  const auto toW = packetsTo(w);
  ASSERT_EQ(toW.size(), 1u);
  EXPECT_EQ(toW[0].text, "interrupted");
  EXPECT_FALSE(toW[0].room || toW[0].turnID);
  EXPECT_FALSE(host->knownRunningThreads().contains("T"));
}

TEST_F(EventBridgeTest, AFinalAnswerIsCutIntoLinesOfAtMost4000Scalars) {
  const auto ids = catalogOf({"alpha"});
  Device& a = online("A");
  room(ids[0], "T", {&a});
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes, one scalar
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"9000 scalars", std::string(9000, 'x'), {std::string(4000, 'x'), std::string(4000, 'x'), std::string(1000, 'x')}},
      {"exactly 4000", std::string(4000, 'y'), {std::string(4000, 'y')}},
      {"four-byte character at the cut", std::string(3999, 'z') + emoji + "tail",
       {std::string(3999, 'z') + emoji, "tail"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drain();
    for (const bool commentary : {false, true}) {
      emit(Broker::AssistantFinal{.threadID = "T",
                                  .turnID = "turn-1",
                                  .itemID = "X",
                                  .text = c.text,
                                  .turnSequence = 3,
                                  .isCommentary = commentary});
      const auto packets = packetsTo(a);
      ASSERT_EQ(packets.size(), c.pieces.size());
      for (std::size_t n = 0; n < packets.size(); ++n) {
        EXPECT_EQ(packets[n].kind, "lines");
        EXPECT_EQ(packets[n].turnID, "turn-1");
        ASSERT_TRUE(packets[n].lines && packets[n].lines->size() == 1);
        const ChatLine& line = packets[n].lines->front();
        EXPECT_EQ(line.text, c.pieces[n]);
        EXPECT_EQ(line.role, "assistant");
        EXPECT_EQ(line.codexItemID, n == 0 ? "X" : "X#" + std::to_string(n));
        EXPECT_EQ(line.codexTurnID, "turn-1");
        EXPECT_EQ(line.turnSequence, 3);
        EXPECT_EQ(line.isStreaming, false);
        EXPECT_EQ(line.isCommentary, commentary ? std::optional(true) : std::nullopt);
        EXPECT_EQ(line.origin, MessageOrigin::host);
        if (n == 0) {
          EXPECT_EQ(line.id, ChatLine::stableID("T", "turn-1", 3, "assistant"));
        } else {
          EXPECT_NE(line.id, ChatLine::stableID("T", "turn-1", 3, "assistant"));
        }
      }
    }
  }
}

TEST_F(EventBridgeTest, RoomContentGoesToTheBoundRoomsOnly) {
  const auto ids = catalogOf({"alpha"});
  Device& a = online("A");
  Device& b = online("B");
  const Uuid plain = room(ids[0], "T", {&a}, "Plain");
  const Uuid moved = room(ids[0], "T", {&b}, "Moved");
  host->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[moved].cwdOverride = temp.path() / "wt"; });
  drain();

  emit(Broker::SettingsUpdated{.threadID = "T", .settings = ChatThreadLiveSettings{}});
  auto toA = packetsTo(a);
  auto toB = packetsTo(b);
  ASSERT_EQ(toA.size(), 1u);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_FALSE(toA[0].threadSettings->isWorktree);
  EXPECT_TRUE(toB[0].threadSettings->isWorktree) << "a room in a worktree works in one";

  emit(Broker::Changes{.threadID = "T", .turnID = "turn-1", .patch = StudioTurnPatch{.text = "diff", .revision = 4}});
  toA = packetsTo(a);
  ASSERT_EQ(kinds(toA), std::vector<std::string>{"turnChanges"});
  const ChatLine& change = toA[0].lines->front();
  EXPECT_EQ(change.id, ChatLine::stableID("T", "turn-1", 0, "changes"));
  EXPECT_EQ(change.changeRevision, 4);
  EXPECT_EQ(change.text, "diff");
  EXPECT_EQ(toA[0].room, plain);

  const Uuid message = Uuid::random();
  emit(Broker::UserMessage{.threadID = "T", .turnID = "turn-2", .clientMessageID = message, .text = "hi"});
  emit(Broker::UserMessage{.threadID = "T", .turnID = "turn-2", .text = "photos", .imageNames = {"a.png", "b.png"}});
  toA = packetsTo(a);
  ASSERT_EQ(toA.size(), 2u);
  EXPECT_EQ(toA[0].lines->front().id, message);
  EXPECT_FALSE(toA[0].lines->front().attachment);
  const ChatLine& photos = toA[1].lines->front();
  EXPECT_EQ(photos.id, ChatLine::stableID("T", "turn-2", 0, "user"));
  ASSERT_TRUE(photos.attachment);
  EXPECT_EQ(photos.attachment->kind, "photo");
  EXPECT_EQ(photos.attachment->names, (std::vector<std::string>{"a.png", "b.png"}));

  drain();
  emit(Broker::Notice{.threadID = "T", .text = "Heads up"});
  const auto noticeA = packetsTo(a);
  const auto noticeB = packetsTo(b);
  ASSERT_EQ(noticeA.size(), 1u);
  ASSERT_EQ(noticeB.size(), 1u);
  EXPECT_EQ(noticeA[0].lines->front().role, "system");
  EXPECT_NE(noticeA[0].lines->front().id, noticeB[0].lines->front().id);

  emit(Broker::StreamDelta{.threadID = "nobody's", .payload = {}});
  emit(Broker::QueueUpdated{.threadID = "nobody's", .items = {}});
  EXPECT_TRUE(packetsTo(a).empty());
  EXPECT_TRUE(packetsTo(b).empty());
}

TEST_F(EventBridgeTest, AForkMovesEveryRoomOfTheOldThreadAndTellsTheWorkspaceOncePerProject) {
  const auto ids = catalogOf({"alpha", "beta"});
  Device& a = online("A");
  Device& b = online("B");
  Device& w = online("W");
  const Uuid one = room(ids[0], "old", {&a});
  const Uuid two = room(ids[0], "old", {&b});
  const Uuid other = room(ids[1], "else", {&b});
  workspace({&w});
  drain();
  broker->calls.clear();

  emit(Broker::ThreadBound{.oldThreadID = std::nullopt, .newThreadID = "new"});
  EXPECT_TRUE(packetsTo(a).empty() && packetsTo(w).empty());

  emit(Broker::ThreadBound{.oldThreadID = "old", .newThreadID = "new", .cwd = "/x", .notice = ""});
  EXPECT_EQ(host->rooms().at(one).thread, "new");
  EXPECT_EQ(host->rooms().at(two).thread, "new");
  EXPECT_EQ(host->rooms().at(other).thread, "else");
  EXPECT_EQ(broker->retains.count("old"), 0u);
  EXPECT_EQ(broker->retains["new"], 2);
  for (Device* d : {&a, &b}) {
    const auto packets = packetsTo(*d);
    ASSERT_EQ(kinds(packets), std::vector<std::string>{"threadForked"});
    EXPECT_EQ(packets[0].thread, "new");
    EXPECT_FALSE(packets[0].text) << "an empty notice is no text";
    EXPECT_FALSE(packets[0].threadSettings);
  }
  const auto toW = packetsTo(w);
  ASSERT_EQ(kinds(toW), std::vector<std::string>{"catalogChanged"});
  EXPECT_EQ(toW[0].project, ids[0]);

  emit(Broker::ThreadBound{.oldThreadID = "new", .newThreadID = "newer", .notice = "Forked"});
  EXPECT_EQ(packetsTo(a).at(0).text, "Forked");
}

TEST_F(EventBridgeTest, ThreadNewsKeepRoomsCatalogAndRunningSetInStep) {
  const auto ids = catalogOf({"alpha"});
  const auto folder = temp.path() / "projects" / "alpha";
  Device& a = online("A");
  Device& w = online("W");
  const Uuid r = room(ids[0], "T", {&a});
  workspace({&w});
  drain();

  // The state folder is empty: the reload keeps the catalog.
  emit(Broker::ThreadStarted{.threadID = "T", .cwd = folder.string() + "/", .title = "First"});
  emit(Broker::ThreadStarted{.threadID = "T", .cwd = "/nowhere", .title = "Second"});
  emit(Broker::ThreadStarted{.threadID = "U", .title = ""});
  auto toW = packetsTo(w);
  ASSERT_EQ(kinds(toW), (std::vector<std::string>{"catalogChanged", "catalogChanged", "catalogChanged"}));
  EXPECT_EQ(toW[0].project, ids[0]);
  EXPECT_EQ(toW[0].thread, "T");
  EXPECT_FALSE(toW[1].project);
  EXPECT_EQ(host->knownCatalogThreads().at("T").title, "First");
  EXPECT_EQ(host->knownCatalogThreads().at("T").projectID, "");
  EXPECT_FALSE(host->knownCatalogThreads().contains("U"));

  emit(Broker::ThreadRenamed{.threadID = "T", .title = "Renamed"});
  emit(Broker::ThreadRenamed{.threadID = "V", .title = "Nobody"});
  EXPECT_EQ(host->rooms().at(r).name, "Renamed");
  EXPECT_EQ(host->knownCatalogThreads().at("T").title, "Renamed");
  EXPECT_FALSE(host->knownCatalogThreads().contains("V"));
  toW = packetsTo(w);
  ASSERT_EQ(kinds(toW), (std::vector<std::string>{"threadRenamed", "threadRenamed"}));
  EXPECT_EQ(toW[0].text, "Renamed");

  struct Status {
    bool running;
    std::vector<std::string> sent;
  };
  const Status statuses[] = {{true, {"external-running"}}, {true, {}}, {false, {"completed"}}, {false, {}}};
  for (const Status& s : statuses) {
    emit(Broker::ThreadStatusChanged{.threadID = "T", .isRunning = s.running});
    std::vector<std::string> sent;
    for (const ChatPacket& p : packetsTo(w)) sent.push_back(p.turnID.value_or(p.text.value_or("?")));
    EXPECT_EQ(sent, s.sent) << s.running;
  }

  drain();
  emit(Broker::ThreadHistoryChanged{.threadID = "T"});
  const auto updated = packetsTo(a);
  ASSERT_EQ(kinds(updated), std::vector<std::string>{"threadUpdated"});
  EXPECT_EQ(updated[0].room, r);
  toW = packetsTo(w);
  ASSERT_EQ(kinds(toW), std::vector<std::string>{"catalogChanged"});
  EXPECT_EQ(toW[0].thread, "T");

  emit(Broker::ThreadStatusChanged{.threadID = "T", .isRunning = true});
  drain();
  emit(Broker::ThreadRemoved{.threadID = "T"});
  EXPECT_FALSE(host->rooms().contains(r));
  EXPECT_FALSE(host->knownRunningThreads().contains("T"));
  EXPECT_FALSE(host->knownCatalogThreads().contains("T"));
  EXPECT_EQ(broker->retains.count("T"), 0u);
  EXPECT_TRUE(packetsTo(a).empty()) << "a member only of the removed room hears nothing";
  EXPECT_EQ(kinds(packetsTo(w)), std::vector<std::string>{"threadDeleted"});
}

TEST_F(EventBridgeTest, ACatalogChangeRebuildsFromTheBrokerThenTellsTheWorkspace) {
  catalogOf({"alpha"});
  Device& w = online("W");
  workspace({&w});
  drain();
  broker->projects = {project("alpha"), project("beta")};
  broker->emit(Broker::CatalogChanged{});
  loop.runUntilIdle();
  EXPECT_EQ(host->catalog().size(), 2u);
  auto toW = packetsTo(w);
  ASSERT_EQ(kinds(toW), std::vector<std::string>{"catalogChanged"});
  EXPECT_FALSE(toW[0].project || toW[0].thread);

  // Unchanged list: still told.
  emit(Broker::CatalogChanged{});
  EXPECT_EQ(kinds(packetsTo(w)), std::vector<std::string>{"catalogChanged"});

  // A host gone before the list comes ends the refresh quietly.
  broker->emit(Broker::CatalogChanged{});
  host.reset();
  loop.runUntilIdle();
}

TEST_F(EventBridgeTest, ProjectOfAWorkingFolderIgnoresTrailingSlashesAndDotComponents) {
  const auto ids = catalogOf({"alpha", "beta"});
  const std::string alpha = (temp.path() / "projects" / "alpha").string();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {alpha, ids[0]},
      {alpha + "/", ids[0]},
      {alpha + "/./", ids[0]},
      {(temp.path() / "projects" / "." / "beta" / ".").string(), ids[1]},
      {(temp.path() / "projects" / "gamma" / ".." / "alpha").string(), ids[0]},
      {(temp.path() / "projects" / "gamma").string(), std::nullopt},
  };
  for (const auto& [folder, id] : cases) EXPECT_EQ(host->projectIDForFolder(folder), id) << folder;
}

TEST_F(EventBridgeTest, AnApprovalReachesEachTargetRoomWithItsOwnFieldsAndEveryDeviceOncePerRoom) {
  const auto ids = catalogOf({"alpha", "beta"});
  Device& a = online("A");
  Device& b = online("B");
  Device& w = online("W");
  const Uuid one = room(ids[0], "T", {&a, &w}, "One");
  const Uuid two = room(ids[1], "U", {&b}, "Two");
  workspace({&w});
  drain();

  ChatApproval approval;
  approval.title = "Run ls?";
  emit(Broker::ApprovalRequested{.threadID = "", .approval = approval});
  const auto toW = packetsTo(w);
  ASSERT_EQ(toW.size(), 2u) << "one copy per room";
  for (const ChatPacket& p : toW) {
    const Uuid r = *p.room;
    const ActiveRoom& room = host->rooms().at(r);
    EXPECT_EQ(p.approval->room, r);
    EXPECT_EQ(p.approval->projectID, room.project);
    EXPECT_EQ(p.approval->threadTitle, room.name);
    EXPECT_EQ(p.approval->threadID, room.thread) << "no thread anywhere: the room's";
    EXPECT_EQ(p.thread, room.thread);
    EXPECT_EQ(p.approval->title, "Run ls?");
  }
  EXPECT_EQ(packetsTo(a).size(), 1u);
  const auto toB = packetsTo(b);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0].room, two);
  EXPECT_EQ(host->approvalRecipients().at(approval.id), (std::set<std::string>{a.id, b.id, w.id}));

  // Its own thread id is kept in every room's copy.
  ChatApproval own = approval;
  own.id = Uuid::random();
  own.threadID = "mine";
  emit(Broker::ApprovalRequested{.threadID = "", .approval = own});
  for (const ChatPacket& p : packetsTo(w)) EXPECT_EQ(p.approval->threadID, "mine");

  // One thread: its room, and a member who is also a workspace device once.
  drain();
  ChatApproval bound = approval;
  bound.id = Uuid::random();
  emit(Broker::ApprovalRequested{.threadID = "T", .approval = bound});
  const auto once = packetsTo(w);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].room, one);
  EXPECT_EQ(once[0].approval->threadID, "T");
  EXPECT_TRUE(packetsTo(b).empty());
  EXPECT_EQ(kinds(packetsTo(a)), std::vector<std::string>{"approvalRequest"});

  // Only a device it was shown to may answer it.
  broker->calls.clear();
  for (Device* d : {&b, &a}) {
    ChatPacket answer{.kind = "approvalAnswer", .request = bound.id};
    answer.approvalDecision = "accept";
    answer.accepted = true;
    packetFrom(*d, answer);
  }
  EXPECT_EQ(broker->calls, std::vector<std::string>{"answerApproval " + bound.id.toString() + " accept true"});

  emit(Broker::ApprovalClosed{.threadID = "T", .approvalID = bound.id});
  for (Device* d : {&a, &w}) {
    const auto closed = packetsTo(*d);
    ASSERT_EQ(kinds(closed), std::vector<std::string>{"approvalClosed"});
    EXPECT_EQ(closed[0].request, bound.id);
    EXPECT_FALSE(closed[0].room);
  }
  EXPECT_TRUE(packetsTo(b).empty());
  EXPECT_FALSE(host->approvalRecipients().contains(bound.id));
}

TEST_F(EventBridgeTest, AnApprovalOfAThreadWithoutRoomIsFilledInFromTheCatalog) {
  const auto ids = catalogOf({"alpha"});
  const auto folder = temp.path() / "projects" / "alpha";
  Device& w = online("W");
  workspace({&w});
  emit(Broker::ThreadStarted{.threadID = "T", .cwd = folder.string(), .title = "From the catalog"});
  drain();

  struct Case {
    std::string name;
    std::string thread;
    std::optional<std::string> title, project, cwd;
    std::optional<std::string> wantTitle, wantProject;
  };
  const Case cases[] = {
      {"filled in", "T", std::nullopt, std::nullopt, std::nullopt, "From the catalog", ids[0]},
      {"empty fields filled in", "T", "", "", std::nullopt, "From the catalog", ids[0]},
      {"its own kept", "T", "Own", "own-project", std::nullopt, "Own", "own-project"},
      {"own folder, no entry", "", std::nullopt, std::nullopt, folder.string() + "/", std::nullopt, ids[0]},
      {"unknown folder empties the project", "", std::nullopt, "", "/nowhere", std::nullopt, std::nullopt},
      {"nothing to go on", "X", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatApproval approval;
    approval.threadTitle = c.title;
    approval.projectID = c.project;
    approval.cwd = c.cwd;
    emit(Broker::ApprovalRequested{.threadID = c.thread, .approval = approval});
    const auto packets = packetsTo(w);
    ASSERT_EQ(packets.size(), 1u);
    const ChatApproval& sent = *packets[0].approval;
    EXPECT_FALSE(packets[0].room || sent.room);
    EXPECT_EQ(sent.threadTitle, c.wantTitle);
    EXPECT_EQ(sent.projectID, c.wantProject);
    EXPECT_EQ(packets[0].project, c.wantProject);
    EXPECT_EQ(packets[0].thread, c.thread.empty() ? std::nullopt : std::optional(c.thread));
    EXPECT_EQ(sent.threadID, c.thread.empty() ? std::nullopt : std::optional(c.thread));
  }
}

TEST_F(EventBridgeTest, AClosedApprovalWithNobodyToTellGoesToEveryConnectedDevice) {
  Device& a = online("A");
  Device& b = online("B");
  const Uuid approval = Uuid::random();
  emit(Broker::ApprovalClosed{.threadID = "T", .approvalID = approval});
  for (Device* d : {&a, &b}) {
    const auto packets = packetsTo(*d);
    ASSERT_EQ(kinds(packets), std::vector<std::string>{"approvalClosed"});
    EXPECT_EQ(packets[0].request, approval);
  }

  host->closeAllSessions();
  emit(Broker::ApprovalClosed{.threadID = "", .approvalID = approval});
  EXPECT_TRUE(packetsTo(a).empty());
}

}  // namespace
}  // namespace hx::test
