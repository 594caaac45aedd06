// The catalog: its requests and their expiry, the computer's answers and
// announcements, the errors of requests, the merge into the host index and
// the index edits of renamed and vanished threads.

#include <gmock/gmock.h>

#include <filesystem>

#include "tests/remote/chat/chat_catalog_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

MonotonicTime in(const ManualEventLoop& loop, double seconds) {
  return loop.now() + std::chrono::round<MonotonicTime::duration>(Seconds(seconds));
}

// What a sent packet asks, in a word or two.
std::string described(const ChatPacket& p) {
  std::string out = p.kind;
  if (p.project) out += " " + *p.project;
  if (p.includeAll) out += *p.includeAll ? " all" : " synced";
  return out;
}

TEST_F(ChatCatalogTest, TheCatalogIsAskedForWholeUntilTheFirstSyncAndRefreshedAfterIt) {
  wait(5);
  const MonotonicTime untouched = Access::nextCatalogRefresh(*client);
  client->sync().syncCatalog(true);
  EXPECT_EQ(Access::nextCatalogRefresh(*client), untouched);
  EXPECT_EQ(Access::catalogRequest(*client), std::nullopt);

  goOnline();
  struct Case {
    const char* name;
    bool completed;
    bool force;
    std::set<std::string> synced;
    bool live;
    bool whole;
    double nextIn;
  };
  for (const Case& c : {Case{"before the first sync", false, false, {}, false, true, 60},
                        Case{"before it, forced, live", false, true, {}, true, true, 180},
                        Case{"after it", true, false, {"/a", "/b"}, false, false, 60},
                        Case{"after it, nothing synced", true, false, {}, true, false, 180},
                        Case{"after it, forced", true, true, {"/a"}, false, true, 60}}) {
    SCOPED_TRACE(c.name);
    sent.clear();
    Access::catalogRequest(*client).reset();
    client->roomRegistry().index().hasCompletedInitialSync = c.completed;
    client->roomRegistry().index().syncedProjectIDs = c.synced;
    client->supportsLiveStream.set(c.live);
    client->sync().syncCatalog(c.force);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "syncCatalog");
    EXPECT_EQ(sent[0].includeAll, c.whole);
    if (c.whole) {
      EXPECT_EQ(Access::catalogRequest(*client), sent[0].request);
      EXPECT_EQ(sent[0].syncedProjects, std::nullopt);
    } else {
      EXPECT_EQ(Access::catalogRequest(*client), std::nullopt);
      EXPECT_EQ(sent[0].syncedProjects, std::vector<std::string>(c.synced.begin(), c.synced.end()));
    }
    EXPECT_EQ(Access::nextCatalogRefresh(*client), in(loop, c.nextIn));
  }
}

TEST_F(ChatCatalogTest, AWholeCatalogUnansweredForFortyFiveSecondsFailsTheSheetsWait) {
  goOnline();
  client->sync().syncCatalog(false);
  wait(44.9);
  EXPECT_EQ(client->initialSyncError.get(), std::nullopt);
  EXPECT_TRUE(Access::catalogRequest(*client));
  wait(0.1);
  EXPECT_EQ(client->initialSyncError.get(), "Timed out. Try again.");
  EXPECT_EQ(Access::catalogRequest(*client), std::nullopt);
  EXPECT_TRUE(client->showSyncSelectionSheet.get());

  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  };
  for (const Case& c : {
           Case{"answered", [&] { client->handlePacket(catalogAnswer({}, true)); }},
           Case{"the first sync completed", [&] { completed({}); }},
           Case{"the connection lost", [&] { client->ready.set(false); }},
           Case{"a newer request", [&] { client->sync().syncCatalog(true); }},
       }) {
    SCOPED_TRACE(c.name);
    goOnline();
    client->roomRegistry().index().hasCompletedInitialSync = false;
    client->initialSyncError.set(std::nullopt);
    client->sync().syncCatalog(true);
    wait(20);
    c.meanwhile();
    wait(25.1);
    EXPECT_EQ(client->initialSyncError.get(), std::nullopt);
  }
  // The older request's error matches nothing either.
  const Uuid older = *Access::catalogRequest(*client);
  client->sync().syncCatalog(true);
  client->handlePacket(ChatPacket{.kind = "error", .request = older, .text = "Late."});
  EXPECT_EQ(client->initialSyncError.get(), std::nullopt);
  // The newer request's own expiry still comes.
  wait(45);
  EXPECT_EQ(client->initialSyncError.get(), "Timed out. Try again.");
}

TEST_F(ChatCatalogTest, AChangedCatalogRefreshesThePickersListsAndTheSyncedCatalog) {
  goOnline();
  struct Case {
    const char* name;
    std::optional<std::string> project;
    std::optional<std::string> historyProject;
    std::optional<std::string> dialProject;
    bool completed;
    bool sheet;
    std::vector<std::string> asked;
  };
  for (const Case& c : {
           Case{"no project, no pickers",
                std::nullopt,
                std::nullopt,
                std::nullopt,
                true,
                false,
                {"syncCatalog synced"}},
           Case{"no project, before the first sync",
                std::nullopt,
                std::nullopt,
                std::nullopt,
                false,
                false,
                {}},
           Case{"no project, both pickers",
                std::nullopt,
                "/a",
                "/b",
                false,
                false,
                {"threads /a", "threads /b"}},
           Case{"the history's synced project",
                "/a",
                "/a",
                std::nullopt,
                true,
                false,
                {"threads /a", "syncCatalog synced"}},
           Case{"the picker's project not synced",
                "/b",
                std::nullopt,
                "/b",
                true,
                false,
                {"threads /b"}},
           Case{"the sheet open",
                "/c",
                std::nullopt,
                std::nullopt,
                false,
                true,
                {"syncCatalog all"}},
       }) {
    SCOPED_TRACE(c.name);
    sent.clear();
    client->historyProject.set(c.historyProject);
    client->dialThreadsProject.set(c.dialProject);
    client->roomRegistry().index().hasCompletedInitialSync = c.completed;
    client->roomRegistry().index().syncedProjectIDs = {"/a"};
    client->showSyncSelectionSheet.set(c.sheet);
    ChatPacket changed = packet("catalogChanged");
    changed.project = c.project;
    client->handlePacket(changed);
    std::vector<std::string> asked;
    for (const ChatPacket& p : sent) asked.push_back(described(p));
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(ChatCatalogTest, APongAsksForTheChatOnScreenWhenItChangedOrIsDueAndTheCatalogWhenBehind) {
  goOnline();
  completed({"/a"});
  const CachedChatRoom shown = savedRoom("/a", "T1", {}, true);
  struct Case {
    const char* name;
    bool update;
    std::optional<std::int64_t> announced;
    std::optional<std::int64_t> held;
    bool live;
    bool running;
    bool viewed;
    double refreshIn;
    std::vector<std::string> asked;
  };
  for (const Case& c : {
           Case{"an update, newer on the Mac",
                true,
                5,
                3,
                false,
                false,
                false,
                0,
                {"syncThread", "syncCatalog synced"}},
           Case{"an update, the index current", true, 5, 5, false, false, false, 0, {"syncThread"}},
           Case{"an update dated 0, nothing held",
                true,
                0,
                std::nullopt,
                false,
                false,
                false,
                0,
                {"syncThread"}},
           Case{"an update dated 1, nothing held",
                true,
                1,
                std::nullopt,
                false,
                false,
                false,
                0,
                {"syncThread", "syncCatalog synced"}},
           Case{"no update, live", false, std::nullopt, std::nullopt, true, true, true, -1, {}},
           Case{"no update, a turn running",
                false,
                std::nullopt,
                std::nullopt,
                false,
                true,
                false,
                10,
                {"syncThread"}},
           Case{"no update, nothing on screen",
                false,
                std::nullopt,
                std::nullopt,
                false,
                false,
                false,
                -1,
                {}},
           Case{"no update, on screen and due",
                false,
                std::nullopt,
                std::nullopt,
                false,
                false,
                true,
                0,
                {"syncThread"}},
           Case{"no update, on screen, not due",
                false,
                std::nullopt,
                std::nullopt,
                false,
                false,
                true,
                10,
                {}},
       }) {
    SCOPED_TRACE(c.name);
    sent.clear();
    Access::threadSyncRequests(*client).clear();
    client->supportsLiveStream.set(c.live);
    client->roomSettings.set({});
    if (c.running)
      client->roomSettings.set({{shown.id, ChatThreadLiveSettings{.activeTurnID = "turn"}}});
    Access::historyViews(*client) = c.viewed ? std::set<Uuid>{Uuid::random()} : std::set<Uuid>{};
    Access::threadRefreshAfter(*client)["T1"] = in(loop, c.refreshIn);
    for (CachedRoomSummary& summary : client->roomRegistry().index().rooms)
      summary.remoteUpdatedAtMs = c.held;
    ChatPacket pong = packet("pong");
    pong.hasThreadUpdate = c.update;
    pong.remoteUpdatedAtMs = c.announced;
    client->handlePacket(pong);
    std::vector<std::string> asked;
    for (const ChatPacket& p : sent)
      asked.push_back(p.kind == "syncCatalog" ? described(p) : p.kind);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(ChatCatalogTest, ARenamedThreadIsRetitledEverywhereAndConfirmsOnlyTheSameLocalRename) {
  const CachedChatRoom renamed = savedRoom("/a", "T1");
  savedRoom("/a", "T2");
  CachedChatHost& host = client->roomRegistry().index();
  host.catalogNodes = {node("/a", {session("T1", "Old")}), node("/b", {session("T1", "Old")})};
  client->syncCandidateNodes.set(host.catalogNodes);

  // Blank: nothing at all.
  host.pendingRenamedThreads = {{"T1", "Mine"}};
  const CachedChatHost before = host;
  ChatPacket blank = packet("threadRenamed");
  blank.thread = "T1";
  blank.text = "  \n ";
  client->handlePacket(blank);
  EXPECT_EQ(client->roomRegistry().index(), before);

  struct Case {
    const char* name;
    std::string text;
    std::string title;
    bool pendingKept;
  };
  for (const Case& c : {Case{"another title", " Theirs\n", "Theirs", true},
                        Case{"the pending one", "  Mine ", "Mine", false}}) {
    SCOPED_TRACE(c.name);
    ChatPacket p = packet("threadRenamed");
    p.thread = "T1";
    p.text = c.text;
    client->handlePacket(p);
    EXPECT_EQ(host.pendingRenamedThreads.contains("T1"), c.pendingKept);
    for (const auto& nodes : {host.catalogNodes, client->syncCandidateNodes.get()}) {
      ASSERT_EQ(nodes.size(), 2u);
      EXPECT_EQ(nodes[0].sessions[0].title, c.title);
      EXPECT_EQ(nodes[1].sessions[0].title, c.title);
    }
    EXPECT_EQ(summaryOf("T1")->title, c.title);
    EXPECT_EQ(store().loadRoom(renamed.id, kHost)->title, c.title);
    EXPECT_EQ(savedIndex().rooms.size(), 2u);
    EXPECT_EQ(summaryOf("T2")->title, "Room");
  }
}

TEST_F(ChatCatalogTest, AThreadGoneOnTheMacTakesItsRoomsAwayAndNamesTheChatOnScreen) {
  struct Case {
    std::string kind;
    // The chat on screen is the thread's room, else a room only the packet
    // names.
    bool onScreenByThread;
  };
  for (const Case& c : {Case{"threadArchived", true}, Case{"threadDeleted", true},
                        Case{"threadArchived", false}, Case{"threadDeleted", false}}) {
    SCOPED_TRACE(c.kind + (c.onScreenByThread ? " by thread" : " by room"));
    goOnline();
    const CachedChatRoom gone = savedRoom("/a", "T1");
    const CachedChatRoom other = savedRoom("/a", "T2");
    const CachedChatRoom named = savedRoom("/a", std::nullopt);
    const CachedChatRoom shown = c.onScreenByThread ? gone : named;
    Access::enterRoom(*client, shown);
    CachedChatHost& host = client->roomRegistry().index();
    host.pendingDeletedThreadIDs = {"T1"};
    host.pendingRenamedThreads = {{"T1", "x"}};
    host.excludedThreadIDs = {"T1"};
    host.catalogNodes = {node("/a", {session("T1"), session("T2")})};
    client->runningThreadIDs.set({"T1", "T2"});
    client->approvals.set({ChatApproval{.id = Uuid::random(), .room = shown.id},
                           ChatApproval{.id = Uuid::random(), .room = other.id}});
    client->toast.set(std::nullopt);

    ChatPacket p = packet(c.kind);
    p.thread = "T1";
    p.room = shown.id;
    client->handlePacket(p);
    EXPECT_EQ(client->toast.get(), "Chat archived on the computer");
    EXPECT_FALSE(store().loadRoom(shown.id, kHost));
    EXPECT_TRUE(store().loadRoom(other.id, kHost));
    EXPECT_NE(client->room.get(), shown.id);
    EXPECT_THAT(host.pendingDeletedThreadIDs, IsEmpty());
    EXPECT_THAT(host.pendingRenamedThreads, IsEmpty());
    EXPECT_THAT(host.excludedThreadIDs, IsEmpty());
    EXPECT_THAT(client->runningThreadIDs.get(), ElementsAre("T2"));
    EXPECT_THAT(catalogThreads(), ElementsAre("/a:T2"));
    ASSERT_EQ(client->approvals->size(), 1u);
    EXPECT_EQ(client->approvals->front().room, other.id);
    // The Mac removed it: nothing is asked of it.
    EXPECT_THAT(sentOf("deleteThread"), IsEmpty());
    const auto left = client->roomRegistry().index().rooms;
    for (const auto& r : left) Access::deleteRooms(*client, r.id, false);
  }

  // A room not on screen goes without a word.
  const CachedChatRoom shown = savedRoom("/a", "T2", {}, true);
  const CachedChatRoom gone = savedRoom("/a", "T1");
  client->toast.set(std::nullopt);
  ChatPacket p = packet("threadDeleted");
  p.thread = "T1";
  client->handlePacket(p);
  EXPECT_FALSE(store().loadRoom(gone.id, kHost));
  EXPECT_EQ(client->room.get(), shown.id);
  EXPECT_EQ(client->toast.get(), std::nullopt);
}

TEST_F(ChatCatalogTest, TheOpeningCatalogSetsTheFeaturesAndResendsThePendingCloses) {
  goOnline();
  const Uuid window1 = Uuid::random();
  const Uuid window2 = Uuid::random();
  for (const bool withWindows : {true, false}) {
    SCOPED_TRACE(withWindows ? "with terminal windows" : "without");
    sent.clear();
    ChatTerminals& terminals = client->terminals();
    for (const Uuid& window : {window1, window2}) terminals.holdClose(kHost, window);
    terminals.holdClose("other", window1);
    ChatPacket p = packet("catalog");
    p.supportsTerminalWindows = withWindows;
    p.workspaceTools = true;
    p.supportsLiveStream = true;
    p.choices = std::vector{ChatChoice{.id = "/a", .name = "A"}};
    client->handlePacket(p);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ((std::set<Uuid>{*sent[0].terminalID, *sent[1].terminalID}),
              (std::set<Uuid>{window1, window2}));
    EXPECT_EQ(sent[0].kind, "shellClose");
    // Kept for the confirmations only a computer with terminal windows sends.
    EXPECT_EQ(terminals.pendingCloses().contains(kHost), withWindows);
    EXPECT_TRUE(terminals.pendingCloses().contains("other"));
    EXPECT_EQ(terminals.supportsWindows(), withWindows);
    EXPECT_TRUE(client->supportsWorkspaceTools.get());
    EXPECT_TRUE(client->supportsLiveStream.get());
    EXPECT_EQ(Access::nextCatalogRefresh(*client), in(loop, 180));
    EXPECT_EQ(client->projects->size(), 1u);
    EXPECT_EQ(savedIndex().projects, client->projects.get());
  }
}

TEST_F(ChatCatalogTest, TheOpeningCatalogNamesAndOrdersTheProjectGroups) {
  goOnline();
  summarise("/a", "T1");
  summarise("/b", "T2");
  client->roomRegistry().regroup();
  ChatPacket p = packet("catalog");
  p.choices =
      std::vector{ChatChoice{.id = "/b", .name = "Beta"}, ChatChoice{.id = "/a", .name = "Alpha"}};
  client->handlePacket(p);
  std::vector<std::pair<std::string, std::string>> groups;
  for (const ProjectSessionGroup& group : client->projectGroups.get())
    groups.emplace_back(group.projectID, group.projectName);
  EXPECT_THAT(groups, ElementsAre(std::pair<std::string, std::string>{"/b", "Beta"},
                                  std::pair<std::string, std::string>{"/a", "Alpha"}));
}

TEST_F(ChatCatalogTest, ACatalogAnswerSetsProjectsTheSheetAndWhatMayBeCutShort) {
  goOnline();
  const std::vector<ChatChoice> listed{{.id = "/x", .name = "X"}};
  client->projects.set(listed);
  // A refresh without choices keeps the projects.
  client->handlePacket(catalogAnswer({node("/a", {session("T1")}, "A")}, false));
  EXPECT_EQ(client->projects.get(), listed);
  EXPECT_FALSE(client->receivedFullCatalog.get());
  EXPECT_FALSE(client->showSyncSelectionSheet.get());

  struct Case {
    const char* name;
    bool nodes;
    bool complete;
    std::set<std::string> truncated;
  };
  for (const Case& c : {Case{"listed", true, false, {"/big"}}, Case{"complete", true, true, {}},
                        Case{"without nodes", false, false, {}}}) {
    SCOPED_TRACE(c.name);
    Access::catalogRequest(*client) = Uuid::random();
    client->initialSyncError.set("earlier");
    ChatPacket full =
        catalogAnswer({nodeOf("/big", 50, "B"), nodeOf("/small", 49, "S")}, true, c.complete);
    if (!c.nodes) full.catalogNodes.reset();
    client->roomRegistry().index().pendingDeletedThreadIDs = {"B0"};
    client->handlePacket(full);
    EXPECT_EQ(Access::catalogRequest(*client), std::nullopt);
    EXPECT_EQ(client->receivedFullCatalog.get(), c.nodes);
    EXPECT_EQ(Access::possiblyTruncatedProjects(*client), c.truncated);
    EXPECT_EQ(client->initialSyncError.get(), std::nullopt);
    EXPECT_TRUE(client->showSyncSelectionSheet.get());
    EXPECT_TRUE(client->isInitialSyncSelection.get());
    if (c.nodes) {
      // One project per node; the sheet without the thread deleted here.
      ASSERT_EQ(client->projects->size(), 2u);
      EXPECT_EQ(client->projects->front().id, "/big");
      EXPECT_EQ(client->syncCandidateNodes->front().sessions.size(), 49u);
    }
  }
}

TEST_F(ChatCatalogTest, AnErrorAnswersTheFirstOutstandingRequestItNames) {
  goOnline();
  const CachedChatRoom shown = savedRoom("/a", "T1", {}, true);

  // The catalog before the first sync: the sheet back with the text.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>{}, std::optional<std::string>{"No catalog."}}) {
    SCOPED_TRACE(text.value_or("no text"));
    const Uuid request = Uuid::random();
    Access::catalogRequest(*client) = request;
    client->receivedFullCatalog.set(true);
    client->showSyncSelectionSheet.set(false);
    client->handlePacket(ChatPacket{.kind = "error", .request = request, .text = text});
    EXPECT_EQ(client->initialSyncError.get(), text.value_or("Could not load chats."));
    EXPECT_TRUE(client->showSyncSelectionSheet.get());
    EXPECT_FALSE(client->receivedFullCatalog.get());
    EXPECT_EQ(Access::catalogRequest(*client), std::nullopt);
  }

  // A thread request of the chat on screen: its notice; the open waiting
  // for it ends.
  const Uuid request = Uuid::random();
  Access::threadSyncRequests(*client)["T1"] = {.id = request, .room = shown.id};
  Access::partialSyncText(*client)["T1"] = {.line = Uuid::random()};
  Access::deferredOlderRoom(*client) = shown.id;
  Access::pending(*client) = request;
  Access::switching(*client) = true;
  ChatPacket failed{.kind = "error", .request = request, .text = "Couldn't load history"};
  failed.thread = "T1";
  client->handlePacket(failed);
  EXPECT_EQ(client->notice.get(), "Couldn't load history");
  EXPECT_THAT(Access::threadSyncRequests(*client), IsEmpty());
  EXPECT_THAT(Access::partialSyncText(*client), IsEmpty());
  EXPECT_EQ(Access::deferredOlderRoom(*client), std::nullopt);
  EXPECT_EQ(Access::pending(*client), std::nullopt);
  EXPECT_FALSE(Access::switching(*client));

  // Any other with a thread: no refresh of it for 20 s, a toast only for the
  // selected room.
  for (const bool selected : {false, true}) {
    SCOPED_TRACE(selected ? "selected room" : "another room");
    client->toast.set(std::nullopt);
    ChatPacket other{.kind = "error", .text = "Busy"};
    other.thread = "T9";
    other.room = selected ? shown.id : Uuid::random();
    client->handlePacket(other);
    EXPECT_EQ(Access::threadRefreshAfter(*client).at("T9"), in(loop, 20));
    EXPECT_EQ(client->toast.get(), selected ? std::optional<std::string>("Busy") : std::nullopt);
  }
}

TEST_F(ChatCatalogTest, DeletingARoomForgetsItEverywhereAndNotifiesTheMacOnlyWhenAsked) {
  goOnline();
  for (const bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "notifying" : "quietly");
    sent.clear();
    const CachedChatRoom dirty = savedRoom("/a", "T1", {chatLine("user", "hi", 1)});
    CachedChatHost& host = client->roomRegistry().index();
    host.pendingDeletedThreadIDs.clear();
    host.pendingRenamedThreads = {{"T1", "Mine"}};
    host.pinnedRoomIDs = {dirty.id};
    Access::loadedRooms(*client).at(dirty.id).draft = "unsaved";
    client->roomRegistry().schedulePersist(dirty.id);
    Access::deleteRooms(*client, dirty.id, notify);
    wait(1);
    // The pending save was cancelled: nothing is written again.
    EXPECT_FALSE(std::filesystem::exists(databaseOf(dirty.id)));
    EXPECT_EQ(Access::dirtyRoomID(*client), std::nullopt);
    EXPECT_EQ(summaryOf("T1"), nullptr);
    EXPECT_THAT(host.pinnedRoomIDs, IsEmpty());
    EXPECT_EQ(host.pendingDeletedThreadIDs.contains("T1"), notify);
    EXPECT_EQ(host.pendingRenamedThreads.contains("T1"), !notify);
    EXPECT_EQ(sentOf("deleteThread").size(), notify ? 1u : 0u);
  }
}

class ChatCatalogMergeTest : public ChatCatalogTest {
 protected:
  void SetUp() override {
    ChatCatalogTest::SetUp();
    goOnline();
    completed({"/a", "/b"});
  }
};

TEST_F(ChatCatalogMergeTest, SyncedProjectsGetARoomPerThreadTitledByThreadOrProject) {
  CachedChatHost& host = client->roomRegistry().index();
  host.excludedThreadIDs = {"T-excluded"};
  host.pendingDeletedThreadIDs = {"T-deleted"};
  host.pendingRenamedThreads = {{"T1", "Renamed here"}};
  client->handlePacket(catalogAnswer(
      {node("/a",
            {session("T1", "Old"), session("T2", ""), session("T-excluded"), session("T-deleted")},
            "App"),
       node("/c", {session("T3", "Unsynced", 1, true)})},
      true));
  EXPECT_THAT(catalogThreads(), ElementsAre("/a:T1", "/a:T2"));
  ASSERT_TRUE(summaryOf("T1"));
  // The pending rename shown, then forgotten.
  EXPECT_EQ(summaryOf("T1")->title, "Renamed here");
  EXPECT_EQ(host.catalogNodes[0].sessions[0].title, "Renamed here");
  EXPECT_THAT(host.pendingRenamedThreads, IsEmpty());
  EXPECT_EQ(summaryOf("T1")->id, client->roomRegistry().stableRoomID("/a", "T1"));
  EXPECT_EQ(summaryOf("T1")->lastText, "preview");
  EXPECT_EQ(summaryOf("T2")->title, "App");
  EXPECT_EQ(summaryOf("T3"), nullptr);
  EXPECT_EQ(summaryOf("T-excluded"), nullptr);
  // Running counts every session, also of projects not synchronised.
  EXPECT_THAT(client->runningThreadIDs.get(), ElementsAre("T3"));
  EXPECT_EQ(savedIndex().rooms.size(), 2u);
  EXPECT_EQ(client->rooms->size(), 2u);
  EXPECT_THAT(sentOf("deleteThread"), IsEmpty());

  // A catalog of one project keeps the others' nodes after it; running
  // threads change only for the sessions it lists.
  client->handlePacket(catalogAnswer({node("/b", {session("T4", "Lib", 1, true)})}, false));
  EXPECT_THAT(catalogThreads(), ElementsAre("/b:T4", "/a:T1", "/a:T2"));
  EXPECT_THAT(client->runningThreadIDs.get(), UnorderedElementsAre("T3", "T4"));

  // A thread listed under another project moves there, with a newer title.
  client->handlePacket(catalogAnswer({node("/b", {session("T1", "Moved", 5000)})}, false));
  EXPECT_EQ(summaryOf("T1")->project, "/b");
  EXPECT_EQ(summaryOf("T1")->title, "Moved");
  EXPECT_EQ(summaryOf("T1")->remoteUpdatedAtMs, 5000);
}

TEST_F(ChatCatalogMergeTest, ACompleteCatalogDropsVanishedThreadsOfItsScopeOnly) {
  savedRoom("/a", "T1");
  const CachedChatRoom vanished = savedRoom("/a", "T2");
  savedRoom("/b", "T3");
  savedRoom("/z", "T4");
  // Threads an earlier catalog listed: only those can vanish.
  client->handlePacket(catalogAnswer({node("/a", {session("T1"), session("T2")}),
                                      node("/b", {session("T3")}), node("/z", {session("T4")})},
                                     true));
  client->roomRegistry().index().pendingDeletedThreadIDs = {"T1", "T-gone"};

  // Scope: the incoming nodes' projects only.
  client->handlePacket(catalogAnswer({node("/b", {session("T3")})}, false, true));
  EXPECT_TRUE(summaryOf("T2"));
  // Scope: the synced projects; a project outside it is never touched.
  client->handlePacket(
      catalogAnswer({node("/a", {session("T1")}), node("/b", {session("T3")})}, true, true));
  EXPECT_EQ(summaryOf("T2"), nullptr);
  EXPECT_FALSE(store().loadRoom(vanished.id, kHost));
  EXPECT_TRUE(summaryOf("T3"));
  EXPECT_TRUE(summaryOf("T4"));
  EXPECT_THAT(client->roomRegistry().index().pendingDeletedThreadIDs, ElementsAre("T1"));
  EXPECT_THAT(sentOf("deleteThread"), IsEmpty());
}

// How a chat's thread first becomes known: from the computer, before any
// catalog lists it.
struct NewThreadCase {
  const char* name;
  const char* kind;  // "lines" or "thread" into a new chat, "opened" for one opened by id
};

class ChatCatalogNewThreadTest : public ChatCatalogMergeTest,
                                 public ::testing::WithParamInterface<NewThreadCase> {
 protected:
  // The chat on screen, with the thread "T-new" of project "/a".
  Uuid chatWithNewThread() {
    ChatPacket p = packet(GetParam().kind);
    if (p.kind == "opened") {
      p.room = Uuid::random();
      client->opening().openChat(std::nullopt, p.room, std::nullopt);
      p.request = sentOf("open").back().request;
    } else {
      client->opening().openChat("/a", std::nullopt, std::nullopt);
      p.room = client->room.get();
      p.lines = std::vector{chatLine("user", "hello", 200)};
    }
    p.project = "/a";
    p.thread = "T-new";
    client->handlePacket(p);
    return *p.room;
  }
};

// A catalog the computer read before it made the chat's thread must not take
// the chat away from under its first turn. Once a catalog has listed the
// thread, it vanishes like any other.
TEST_P(ChatCatalogNewThreadTest, AChatNewerThanTheCatalogStaysUntilACatalogHasListedItsThread) {
  savedRoom("/a", "T-old");
  client->handlePacket(catalogAnswer({node("/a", {session("T-old")})}, true, true));
  const Uuid id = chatWithNewThread();
  ASSERT_EQ(client->room.get(), id);
  ASSERT_TRUE(summaryOf("T-new"));

  client->handlePacket(catalogAnswer({node("/a", {session("T-old")})}, true, true));
  client->handlePacket(catalogAnswer({node("/a", {session("T-old")})}, false, true));
  EXPECT_EQ(client->room.get(), id);
  ASSERT_TRUE(summaryOf("T-new"));
  EXPECT_EQ(summaryOf("T-new")->id, id);
  EXPECT_EQ(savedIndex().selected, id);
  EXPECT_TRUE(store().loadRoom(id, kHost));

  client->handlePacket(
      catalogAnswer({node("/a", {session("T-old"), session("T-new")})}, true, true));
  ASSERT_TRUE(summaryOf("T-new"));
  EXPECT_EQ(summaryOf("T-new")->id, id);
  client->handlePacket(catalogAnswer({node("/a", {session("T-old")})}, true, true));
  EXPECT_EQ(summaryOf("T-new"), nullptr);
  EXPECT_NE(client->room.get(), id);
  EXPECT_FALSE(store().loadRoom(id, kHost));
}

INSTANTIATE_TEST_SUITE_P(Ways, ChatCatalogNewThreadTest,
                         ::testing::Values(NewThreadCase{"NewChatsFirstLines", "lines"},
                                           NewThreadCase{"NewChatsThreadAnnounced", "thread"},
                                           NewThreadCase{"ChatOpenedByItsID", "opened"}),
                         [](const ::testing::TestParamInfo<NewThreadCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace hx::test
