// The in-process connection and its refresh, the sync sheet's prompt, the
// voice mode, the thread lists and archived threads, and the person's
// renames and deletions of chats.

#include "tests/remote/chat/chat_catalog_fixture.h"

namespace hx::test {
namespace {

class ChatThreadsTest : public ChatCatalogTest {
 protected:
  void local(const std::string& hostID = kHost) {
    client->connectLocal(hostID, [this](const ChatPacket& p) { sent.push_back(p); });
    loop.runUntilIdle();
  }
  // The virtual times since `from` at which pings went out.
  std::vector<double> pingTimes(MonotonicTime from, Seconds span) {
    std::vector<double> out;
    std::size_t counted = sentOf("ping").size();
    const MonotonicTime end = from + std::chrono::round<MonotonicTime::duration>(span);
    while (loop.now() < end) {
      loop.advanceTo(loop.now() + std::chrono::milliseconds(500));
      loop.runUntilIdle();
      const std::size_t now = sentOf("ping").size();
      for (; counted < now; ++counted) {
        out.push_back(std::chrono::duration_cast<Seconds>(loop.now() - from).count());
      }
    }
    return out;
  }
  static ArchivedThreadSummary archived(std::string thread) {
    return ArchivedThreadSummary{.threadID = std::move(thread), .title = "Old", .cwd = "/src/app"};
  }
  std::vector<std::string> archivedIDs() const {
    std::vector<std::string> out;
    for (const auto& a : client->archivedThreads.get()) out.push_back(a.threadID);
    return out;
  }
};

// --- The in-process connection ---------------------------------------------------------

TEST_F(ChatThreadsTest, ALocalConnectionIsReadyAtOnceAndSendsThePendingThreadEdits) {
  CachedChatHost& host = client->roomRegistry().index();
  host.pendingDeletedThreadIDs = {"gone1", "gone2"};
  host.pendingRenamedThreads = {{"t1", "New name"}};
  local();
  EXPECT_TRUE(client->ready.get());
  EXPECT_EQ(client->status.get(), ChatConnection::kConnected);
  EXPECT_TRUE(sockets->connections().empty());
  EXPECT_EQ(channelsMade(), 0u);
  EXPECT_EQ(sentKinds(),
            (std::vector<std::string>{"deleteThread", "deleteThread", "renameThread"}));
  EXPECT_EQ(sent[2].thread, "t1");
  EXPECT_EQ(sent[2].text, "New name");
}

TEST_F(ChatThreadsTest, ALocalConnectionReloadsTheCacheOnlyForAnotherHost) {
  CachedChatHost other;
  other.projects = {{.id = "b", .name = "B"}};
  store().saveHost(other, "HOST-B");
  // Held in memory only: a reload from disk would lose it.
  client->roomRegistry().index().pinnedProjectIDs = {"a"};
  local(kHost);
  EXPECT_EQ(client->roomRegistry().index().pinnedProjectIDs, std::set<std::string>{"a"});
  local("HOST-B");
  EXPECT_EQ(Access::storageHostID(*client), "HOST-B");
  EXPECT_TRUE(client->roomRegistry().index().pinnedProjectIDs.empty());
  EXPECT_EQ(client->projects->size(), 1u);
}

TEST_F(ChatThreadsTest, TheLocalRefreshPingsEveryTenSecondsOrTwentyFiveWithALiveStream) {
  const CachedChatRoom shown = savedRoom("a", "ta", {}, true);
  local();
  sent.clear();
  const MonotonicTime start = loop.now();
  EXPECT_EQ(pingTimes(start, Seconds(30.2)), (std::vector<double>{10, 20, 30}));
  // Without a history view the ping names nothing.
  const ChatPacket ping = sentOf("ping").back();
  EXPECT_FALSE(ping.room);
  EXPECT_FALSE(ping.project);
  EXPECT_FALSE(ping.thread);
  EXPECT_FALSE(ping.remoteUpdatedAtMs);

  // A new local connection starts the loop anew, on the live stream's pace.
  client->supportsLiveStream.set(true);
  local();
  sent.clear();
  EXPECT_EQ(pingTimes(loop.now(), Seconds(50.2)), (std::vector<double>{25, 50}));

  client->window().registerHistoryView(Uuid::random());
  pingTimes(loop.now(), Seconds(25.2));
  EXPECT_EQ(sentOf("ping").back().room, shown.id);
  EXPECT_EQ(sentOf("ping").back().thread, "ta");
}

TEST_F(ChatThreadsTest, TheLocalRefreshEndsForGoodOnceTheSenderIsCleared) {
  local();
  client->localSend = nullptr;
  pass(Seconds(11), Seconds(1));
  EXPECT_TRUE(!Access::retry(*client) || Access::retry(*client)->done());
  client->localSend = [this](const ChatPacket& p) { sent.push_back(p); };
  sent.clear();
  pass(Seconds(30), Seconds(1));
  EXPECT_TRUE(sentOf("ping").empty());
}

// --- The sync sheet's prompt and the voice mode ----------------------------------------

TEST_F(ChatThreadsTest, TheSyncPromptShowsTheSheetAndAsksForTheCatalogOnlyWhenItMay) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool forceCatalog;
    bool sheet;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"no computer", [this] { Access::storageHostID(*client).reset(); }, true, false, false},
      {"sync completed", [this] { completed({"a"}); }, true, false, false},
      {"closed for this session", [this] { Access::initialSyncDeferredForSession(*client) = true; },
       true, false, false},
      {"a sync running", [this] { client->initialSyncProgress.set(std::string("Syncing 1/2…")); },
       true, true, false},
      {"offline", [this] { client->ready.set(false); }, true, true, false},
      {"with the flag after a full catalog", [this] { client->receivedFullCatalog.set(true); },
       true, true, true},
      {"without it after a full catalog", [this] { client->receivedFullCatalog.set(true); }, false,
       true, false},
      {"without it while one is awaited",
       [this] { Access::catalogRequest(*client) = Uuid::random(); }, false, true, false},
      {"without it and none asked", [] {}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeClient();
    client->useStorageHost(kHost);
    client->roomRegistry().index().catalogNodes = {node("a", {session("t1")})};
    goOnline();
    sent.clear();
    c.setUp();
    client->sync().presentInitialSyncSelection(c.forceCatalog);
    EXPECT_EQ(client->showSyncSelectionSheet.get(), c.sheet);
    EXPECT_EQ(client->isInitialSyncSelection.get(), c.sheet);
    if (c.sheet) {
      EXPECT_EQ(client->syncCandidateNodes->size(), 1u);
    }
    EXPECT_EQ(sentOf("syncCatalog").size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(sentOf("syncCatalog").front().includeAll, true);
    }
  }
}

TEST_F(ChatThreadsTest, TheCurrentVoiceModeIsNeitherSavedNorPublished) {
  const int before = changes;
  client->calls().setVoiceMode(VoiceProviderMode::codexSubscription);
  EXPECT_EQ(modeSaves, 0);
  EXPECT_EQ(changes, before);
  EXPECT_EQ(client->voiceConfig->providerName, ChatCalls::kYourVoice);
}

// --- Thread lists and archived threads -------------------------------------------------

TEST_F(ChatThreadsTest, AnotherProjectsHistoryEmptiesTheListAndNamesItBeforeItIsAsked) {
  goOnline();
  client->historyProject.set("A");
  client->history.set({{.id = "t1", .name = "One"}});
  std::optional<std::string> projectWhenSent;
  std::size_t rowsWhenSent = 99;
  client->localSend = [&](const ChatPacket& p) {
    sent.push_back(p);
    projectWhenSent = client->historyProject.get();
    rowsWhenSent = client->history->size();
  };
  client->threadLists().requestHistory("B");
  ASSERT_EQ(sentKinds(), std::vector<std::string>{"threads"});
  EXPECT_EQ(sent[0].project, "B");
  EXPECT_EQ(projectWhenSent, "B");
  EXPECT_EQ(rowsWhenSent, 0u);

  // An answer for A no longer matches; B's fills the list.
  ChatPacket late = packet("threads");
  late.project = "A";
  late.choices = std::vector<ChatChoice>{{.id = "t1", .name = "One"}};
  client->handlePacket(late);
  EXPECT_TRUE(client->history->empty());
  ChatPacket answer = packet("threads");
  answer.project = "B";
  answer.choices = std::vector<ChatChoice>{{.id = "t2", .name = "Two"}};
  client->handlePacket(answer);
  ASSERT_EQ(client->history->size(), 1u);
  EXPECT_EQ(client->history->front().id, "t2");

  client->threadLists().requestDialThreads("B");
  answer.choices.reset();
  client->dialThreads.set({{.id = "x", .name = "X"}});
  client->handlePacket(answer);
  EXPECT_TRUE(client->dialThreads->empty());
  EXPECT_TRUE(client->history->empty());
}

TEST_F(ChatThreadsTest, OfflineTheHistoryKeepsItsListWithANoticeAndThePickerEmptiesQuietly) {
  client->historyProject.set("A");
  client->history.set({{.id = "t1", .name = "One"}});
  client->dialThreads.set({{.id = "t1", .name = "One"}});
  client->threadLists().requestHistory("B");
  EXPECT_EQ(client->notice.get(), ChatThreadLists::kMacIsOffline);
  EXPECT_EQ(client->historyProject.get(), "A");
  EXPECT_EQ(client->history->size(), 1u);
  client->notice.set(std::nullopt);
  client->threadLists().requestDialThreads("B");
  EXPECT_TRUE(client->dialThreads->empty());
  EXPECT_FALSE(client->notice.get());
  EXPECT_TRUE(sent.empty());
}

TEST_F(ChatThreadsTest, OnlyTheNewestArchivedListRequestsAnswerIsApplied) {
  goOnline();
  client->threadLists().requestArchived();
  client->threadLists().requestArchived();
  const auto lists = sentOf("archivedThreadsList");
  ASSERT_EQ(lists.size(), 2u);
  ChatPacket first{.kind = "archivedThreadsResult", .request = lists[0].request};
  first.archivedThreads = std::vector<ArchivedThreadSummary>{archived("old")};
  client->handlePacket(first);
  EXPECT_TRUE(client->archivedThreads->empty());
  EXPECT_TRUE(client->isLoadingArchivedThreads.get());
  ChatPacket second{.kind = "archivedThreadsResult", .request = lists[1].request};
  second.archivedThreads = std::vector<ArchivedThreadSummary>{archived("a1"), archived("a2")};
  client->handlePacket(second);
  EXPECT_EQ(archivedIDs(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_FALSE(client->isLoadingArchivedThreads.get());
  EXPECT_FALSE(client->threadLists().archivedRequest());
}

TEST_F(ChatThreadsTest, ARestoreTakesTheRowAtOnceAndARefusalBringsItBackThroughANewList) {
  goOnline();
  client->archivedThreads.set({archived("a1"), archived("a2"), archived("a1")});
  client->threadLists().unarchive("a1");
  EXPECT_EQ(archivedIDs(), std::vector<std::string>{"a2"});
  ASSERT_EQ(sentKinds(), std::vector<std::string>{"unarchiveThread"});
  EXPECT_EQ(sent[0].thread, "a1");

  ChatPacket refused{.kind = "error", .request = sent[0].request};
  refused.text = "Thread not found";
  client->handlePacket(refused);
  EXPECT_EQ(client->toast.get(), "Thread not found");
  const auto lists = sentOf("archivedThreadsList");
  ASSERT_EQ(lists.size(), 1u);
  ChatPacket list{.kind = "archivedThreadsResult", .request = lists[0].request};
  list.archivedThreads = std::vector<ArchivedThreadSummary>{archived("a1"), archived("a2")};
  client->handlePacket(list);
  EXPECT_EQ(archivedIDs(), (std::vector<std::string>{"a1", "a2"}));

  // Restored: the row goes, the thread is no longer kept from catalogs.
  client->roomRegistry().index().pendingDeletedThreadIDs = {"a2"};
  client->threadLists().unarchive("a2");
  ChatPacket restored{.kind = "threadUnarchived", .request = sent.back().request};
  restored.thread = "a2";
  client->handlePacket(restored);
  EXPECT_EQ(archivedIDs(), std::vector<std::string>{"a1"});
  EXPECT_EQ(client->toast.get(), ChatThreadLists::kChatRestored);
  EXPECT_TRUE(client->roomRegistry().index().pendingDeletedThreadIDs.empty());
  EXPECT_FALSE(client->threadLists().unarchiveRequest());

  // Offline or without an id nothing happens.
  sent.clear();
  client->threadLists().unarchive("");
  client->ready.set(false);
  client->threadLists().unarchive("a1");
  EXPECT_TRUE(sent.empty());
}

TEST_F(ChatThreadsTest, AnArchivedListErrorEndsTheLoadingAndShowsItsTextOrNone) {
  for (const std::optional<std::string>& text :
       {std::optional<std::string>("Codex is not running"), std::optional<std::string>()}) {
    SCOPED_TRACE(text.value_or("no text"));
    goOnline();
    client->toast.set("Earlier toast");
    client->threadLists().requestArchived();
    ChatPacket failed{.kind = "error", .request = sent.back().request};
    failed.text = text;
    client->handlePacket(failed);
    EXPECT_FALSE(client->isLoadingArchivedThreads.get());
    EXPECT_EQ(client->toast.get(), text);
  }
  client->ready.set(false);
  client->isLoadingArchivedThreads.set(true);
  client->threadLists().requestArchived();
  EXPECT_FALSE(client->isLoadingArchivedThreads.get());
}

// --- Renames and deletions -------------------------------------------------------------

TEST_F(ChatThreadsTest, ARenameIsTrimmedCutToSixtyCharactersAndKeptForTheComputer) {
  struct Case {
    std::string typed;
    std::string stored;
  };
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "é";
  const std::vector<Case> cases = {{"  title\n", "title"}, {accents, sixty}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    client->roomRegistry().index().catalogNodes = {node("a", {session("t1")}),
                                               node("b", {session("t1")})};
    const CachedChatRoom renamed = savedRoom("a", "t1");
    client->threadEdits().renameRoom(renamed.id, c.typed);
    const CachedChatHost index = savedIndex();
    const auto summary = std::ranges::find(index.rooms, renamed.id, &CachedRoomSummary::id);
    ASSERT_NE(summary, index.rooms.end());
    EXPECT_EQ(summary->title, c.stored);
    EXPECT_EQ(store().loadRoom(renamed.id, kHost)->title, c.stored);
    EXPECT_EQ(client->roomRegistry().index().pendingRenamedThreads.at("t1"), c.stored);
    for (const auto& n : client->roomRegistry().index().catalogNodes) {
      EXPECT_EQ(n.sessions.front().title, c.stored);
    }
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(ChatThreadsTest, ABlankRenameChangesNothing) {
  const CachedChatRoom room = savedRoom("a", "t1");
  client->threadEdits().renameRoom(room.id, " \n ");
  EXPECT_EQ(savedIndex().rooms.front().title, room.title);
  EXPECT_TRUE(client->roomRegistry().index().pendingRenamedThreads.empty());
}

TEST_F(ChatThreadsTest, ARoomWithoutThreadIsRenamedHereAndStillAnnouncedWhenOnline) {
  goOnline();
  const CachedChatRoom fresh = savedRoom("a", std::nullopt);
  client->threadEdits().renameRoom(fresh.id, "Plans");
  EXPECT_EQ(client->rooms->front().name, "Plans");
  EXPECT_TRUE(client->roomRegistry().index().pendingRenamedThreads.empty());
  ASSERT_EQ(sentKinds(), std::vector<std::string>{"renameThread"});
  EXPECT_EQ(sent[0].room, fresh.id);
  EXPECT_EQ(sent[0].project, "a");
  EXPECT_FALSE(sent[0].thread);
  EXPECT_EQ(sent[0].text, "Plans");
}

TEST_F(ChatThreadsTest, DeletingTheSelectedRoomSelectsTheNewestAndTheLastOneClearsTheChat) {
  goOnline();
  CachedChatRoom older = roomWith(numbered(1), "Older");
  older.project = "a";
  older.thread = "t1";
  older.updatedAt = WallTime::fromReferenceSeconds(100);
  client->roomRegistry().mutate(older);
  const CachedChatRoom shown = savedRoom("a", "t2", numbered(2), true);
  client->window().saveDraft("unsent", true);
  client->roomRegistry().index().pendingRenamedThreads = {{"t2", "Renamed"}};

  client->threadEdits().deleteRoom(shown.id);
  EXPECT_EQ(client->room.get(), older.id);
  EXPECT_FALSE(std::filesystem::exists(databaseOf(shown.id)));
  EXPECT_TRUE(client->roomRegistry().index().pendingRenamedThreads.empty());
  EXPECT_EQ(client->roomRegistry().index().pendingDeletedThreadIDs, std::set<std::string>{"t2"});
  ASSERT_EQ(sentOf("deleteThread").size(), 1u);
  EXPECT_EQ(sentOf("deleteThread")[0].thread, "t2");
  EXPECT_EQ(sentOf("deleteThread")[0].room, shown.id);

  client->threadEdits().excludeAndDeleteRoom(older.id);
  EXPECT_FALSE(client->room.get());
  EXPECT_TRUE(client->lines->empty());
  EXPECT_EQ(client->draft.get(), "");
  EXPECT_FALSE(savedIndex().selected);
  EXPECT_TRUE(savedIndex().excludedThreadIDs.contains("t1"));
  EXPECT_TRUE(client->projectGroups->empty());
}

TEST_F(ChatThreadsTest, AnOfflineDeleteSendsNothingAndALaterCatalogDoesNotBringTheRoomBack) {
  completed({"a"});
  const CachedChatRoom gone = savedRoom("a", "t1");
  client->threadEdits().deleteRoom(gone.id);
  EXPECT_TRUE(sent.empty());
  goOnline();
  client->handlePacket(catalogAnswer({node("a", {session("t1"), session("t2")})}, true));
  EXPECT_EQ(summaryOf("t1"), nullptr);
  EXPECT_NE(summaryOf("t2"), nullptr);
}

}  // namespace
}  // namespace hx::test
