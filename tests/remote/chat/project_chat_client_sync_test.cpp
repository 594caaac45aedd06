// The first synchronisation: the checks before it, the choice applied to the
// host index, the pump of room requests with its watchdog, the history
// replies that answer them and every other history request, and its end.

#include <gmock/gmock.h>

#include <filesystem>

#include "tests/remote/chat/chat_catalog_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatInitialSyncTest : public ChatCatalogTest {
 protected:
  // Online with project "/a" of `rooms` threads "T0"... offered, then chosen.
  void startWith(int rooms) {
    offered({nodeOf("/a", rooms, "T")});
    client->sync().startInitialSync({"/a"}, {});
  }
  std::vector<Uuid> inFlight() {
    std::vector<Uuid> out;
    for (const auto& [request, summary] : Access::initialInFlightRooms(*client))
      out.push_back(request);
    return out;
  }
  // The computer's last reply for an in-flight room.
  ChatPacket reply(const Uuid& request, std::vector<ChatLine> lines = {}, bool more = false) {
    const CachedRoomSummary summary = Access::initialInFlightRooms(*client).at(request);
    ChatPacket p = packet("threadDelta");
    p.room = summary.id;
    p.project = summary.project;
    p.thread = summary.thread;
    p.syncRequestID = request;
    p.pagedHistory = true;
    p.hasMoreHistory = more;
    p.lines =
        lines.empty() ? std::vector{chatLine("user", "hello", 10, "turn-1")} : std::move(lines);
    return p;
  }
  void finish(const Uuid& request) { client->handlePacket(reply(request)); }
  void answerConfig(bool withConfig = true, std::optional<std::string> text = std::nullopt) {
    ChatPacket p{.kind = "modelConfigResult", .request = *Access::initialConfigRequest(*client)};
    if (withConfig) p.modelConfig = CodexModelConfigSummary{.selectedModel = "gpt-5"};
    p.text = std::move(text);
    client->handlePacket(p);
  }
  // A folder in the place of the host index: saving it fails, for root too.
  void breakIndex() {
    const auto index =
        temp.path() / "ClientChats" / ChatHistoryStore::hostFolderName(kHost) / "index.json";
    std::filesystem::remove(index);
    std::filesystem::create_directories(index / "blocker");
  }
};

TEST_F(ChatInitialSyncTest, TheFirstStartIsRefusedWithoutAConnectionAFullCatalogOrAKnownProject) {
  struct Case {
    const char* name;
    bool ready;
    bool fullCatalog;
    std::set<std::string> chosen;
    int threads;
    std::optional<std::string> error;
  };
  for (const Case& c :
       {Case{"not ready", false, true, {"/a"}, 3, "Connect and reload."},
        Case{"no full catalog", true, false, {"/a"}, 3, "Connect and reload."},
        Case{"an unknown project", true, true, {"/a", "/x"}, 3, "Connect and reload."},
        Case{"fifty threads", true, true, {"/a"}, 50, "Update Halvix Host."},
        Case{"forty-nine threads", true, true, {"/a"}, 49, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    makeClient();
    client->useStorageHost(kHost);
    sent.clear();
    offered({nodeOf("/a", c.threads, "T")});
    if (!c.fullCatalog) client->receivedFullCatalog.set(false);
    if (!c.ready) client->ready.set(false);
    client->sync().startInitialSync(c.chosen, {});
    EXPECT_EQ(client->initialSyncError.get(), c.error);
    EXPECT_EQ(client->initialSyncProgress->has_value(), !c.error);
    EXPECT_EQ(sentOf("modelConfigRead").size(), c.error ? 0u : 1u);
  }
}

TEST_F(ChatInitialSyncTest, AnEmptySelectionDropsTheProjectsRoomsAndSyncsOnlyTheSettings) {
  const CachedChatRoom withProject = savedRoom("/a", "T1", {}, true);
  const CachedChatRoom local = savedRoom(std::nullopt, std::nullopt);
  const CachedChatRoom excluded = savedRoom(std::nullopt, "T-x");
  offered({node("/a", {session("T1")})});
  client->sync().startInitialSync({}, {"T-x"});
  EXPECT_EQ(client->initialSyncProgress.get(), "Syncing settings…");
  EXPECT_EQ(client->initialSyncTotalCount.get(), 0);
  EXPECT_FALSE(store().loadRoom(withProject.id, kHost));
  EXPECT_FALSE(store().loadRoom(excluded.id, kHost));
  EXPECT_TRUE(store().loadRoom(local.id, kHost));
  EXPECT_EQ(client->room.get(), std::nullopt);
  EXPECT_THAT(client->lines.get(), IsEmpty());
  EXPECT_THAT(sentKinds(), ElementsAre("modelConfigRead"));
  EXPECT_TRUE(savedIndex().hasSavedSyncSelection);

  // The settings end it.
  answerConfig();
  EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
  EXPECT_EQ(client->modelConfig->selectedModel, "gpt-5");
  EXPECT_TRUE(savedIndex().hasCompletedInitialSync);
  EXPECT_FALSE(client->showSyncSelectionSheet.get());
  EXPECT_FALSE(client->isInitialSyncSelection.get());
}

TEST_F(ChatInitialSyncTest, ALaterChangeOfSelectionAppliesItWithoutDownloading) {
  offered({node("/a", {session("T1")}), node("/b", {session("T2")})});
  completed({"/a"});
  const CachedChatRoom leaving = savedRoom("/a", "T1");
  client->showSyncSelectionSheet.set(true);
  client->sync().startInitialSync({"/b"}, {});
  EXPECT_FALSE(store().loadRoom(leaving.id, kHost));
  ASSERT_TRUE(summaryOf("T2"));
  EXPECT_EQ(summaryOf("T2")->project, "/b");
  EXPECT_FALSE(client->showSyncSelectionSheet.get());
  EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
  ASSERT_THAT(sentKinds(), ElementsAre("syncCatalog"));
  EXPECT_EQ(sent[0].includeAll, false);
  EXPECT_THAT(savedIndex().syncedProjectIDs, ElementsAre("/b"));
}

TEST_F(ChatInitialSyncTest, FourRoomsAreAskedForAtATimeAndEachFinishedRoomLetsOneMoreGo) {
  startWith(10);
  EXPECT_EQ(client->initialSyncProgress.get(), "Syncing 0/10…");
  ASSERT_EQ(sentOf("syncThread").size(), 4u);
  for (const ChatPacket& p : sentOf("syncThread")) {
    EXPECT_EQ(p.pagedHistory, true);
    EXPECT_EQ(p.supportsSyncTextParts, true);
    EXPECT_EQ(p.afterTurnID, std::nullopt);
    EXPECT_EQ(p.historyCursor, std::nullopt);
    // Its room is known to wait, by the room's id.
    EXPECT_TRUE(client->sync().isRoomSyncInFlight(*p.room));
  }
  EXPECT_EQ(sentOf("syncThread")[0].thread, "T0");
  answerConfig();

  for (int done = 1; done <= 10; ++done) {
    SCOPED_TRACE(done);
    const Uuid request = inFlight().front();
    const Uuid finishedRoom = Access::initialInFlightRooms(*client).at(request).id;
    finish(request);
    EXPECT_FALSE(client->sync().isRoomSyncInFlight(finishedRoom));
    if (done == 10) break;
    EXPECT_EQ(client->initialSyncProgress.get(), "Syncing " + std::to_string(done) + "/10…");
    EXPECT_EQ(client->initialSyncCompletedCount.get(), done);
    EXPECT_EQ(sentOf("syncThread").size(), std::min<std::size_t>(10, 4 + done));
    EXPECT_EQ(inFlight().size(), std::min<std::size_t>(4, 10 - done));
    // Released from memory once stored.
    EXPECT_FALSE(Access::loadedRooms(*client).contains(finishedRoom));
  }
  EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
  EXPECT_TRUE(savedIndex().hasCompletedInitialSync);
  EXPECT_EQ(store().loadRoom(client->roomRegistry().stableRoomID("/a", "T9"), kHost)->lines.size(),
            1u);
}

TEST_F(ChatInitialSyncTest,
       APumpRunWithFourInFlightSendsNothingAndAReplacedRequestLosesItsPartialText) {
  offered({nodeOf("/a", 6, "T")});
  Access::threadSyncRequests(*client)["T0"] = {.id = Uuid::random(), .started = loop.now()};
  Access::partialSyncText(*client)["T0"] = {.line = Uuid::random(), .bytes = Bytes(10, 'x')};
  client->sync().startInitialSync({"/a"}, {});
  EXPECT_FALSE(Access::partialSyncText(*client).contains("T0"));
  EXPECT_EQ(Access::threadSyncRequests(*client).at("T0").id, sentOf("syncThread")[0].request);
  Access::requestNextInitialRooms(*client);
  EXPECT_EQ(sentOf("syncThread").size(), 4u);
  EXPECT_EQ(Access::initialNextRoomIndex(*client), 4);
}

TEST_F(ChatInitialSyncTest,
       FortyFiveSecondsWithoutProgressEndTheSyncAndALateWatchdogChangesNothing) {
  startWith(2);
  wait(30);
  // A reply is progress: the wait starts again.
  client->handlePacket(reply(inFlight().front(), {}, true));
  wait(44.9);
  EXPECT_TRUE(client->initialSyncProgress->has_value());
  wait(0.1);
  EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
  EXPECT_EQ(client->initialSyncError.get(), "Timed out. Try again.");
  EXPECT_THAT(Access::threadSyncRequests(*client), IsEmpty());

  // Completed: the watchdog of the run never fires.
  makeClient();
  client->useStorageHost(kHost);
  startWith(1);
  answerConfig();
  wait(20);
  finish(inFlight().front());
  ASSERT_TRUE(savedIndex().hasCompletedInitialSync);
  wait(60);
  EXPECT_EQ(client->initialSyncError.get(), std::nullopt);
  EXPECT_FALSE(Access::initialTimeoutPending(*client));
}

TEST_F(ChatInitialSyncTest, CompletionWaitsForEveryRoomAndTheSettingsAndASavedIndex) {
  // One room outstanding holds it back, then the settings do.
  startWith(2);
  const std::vector<Uuid> requests = inFlight();
  finish(requests[0]);
  answerConfig();
  EXPECT_TRUE(client->initialSyncProgress->has_value());
  EXPECT_FALSE(savedIndex().hasCompletedInitialSync);
  finish(requests[1]);
  EXPECT_TRUE(savedIndex().hasCompletedInitialSync);

  // Every room in: the settings still hold it back until their answer.
  makeClient();
  client->useStorageHost(kHost);
  client->roomRegistry().index().hasCompletedInitialSync = false;
  startWith(1);
  finish(inFlight().front());
  EXPECT_EQ(client->initialSyncProgress.get(), "Syncing 1/1…");
  EXPECT_FALSE(client->roomRegistry().index().hasCompletedInitialSync);
  answerConfig();
  EXPECT_TRUE(client->roomRegistry().index().hasCompletedInitialSync);

  struct Case {
    const char* name;
    std::function<void()> end;
    std::string error;
  };
  for (const Case& c : {
           Case{"settings without settings or text", [&] { answerConfig(false); }, "Try again."},
           Case{"settings without settings, with text", [&] { answerConfig(false, "No model."); },
                "No model."},
           Case{"an index that cannot be saved",
                [&] {
                  breakIndex();
                  answerConfig();
                },
                "Could not save. Try again."},
       }) {
    SCOPED_TRACE(c.name);
    const auto index =
        temp.path() / "ClientChats" / ChatHistoryStore::hostFolderName(kHost) / "index.json";
    std::filesystem::remove_all(index);
    makeClient();
    client->useStorageHost(kHost);
    sent.clear();
    startWith(0);
    c.end();
    EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
    EXPECT_EQ(client->initialSyncError.get(), c.error);
    EXPECT_FALSE(client->roomRegistry().index().hasCompletedInitialSync);
  }
}

TEST_F(ChatInitialSyncTest, AnInitialReplyFromAHostThatDoesNotPageEndsTheSync) {
  struct Case {
    const char* name;
    std::function<void(ChatPacket&)> spoil;
  };
  for (const Case& c : {Case{"without pagedHistory", [](ChatPacket& p) { p.pagedHistory.reset(); }},
                        Case{"for another room", [](ChatPacket& p) { p.room = Uuid::random(); }},
                        Case{"for another thread", [](ChatPacket& p) { p.thread = "T-other"; }}}) {
    SCOPED_TRACE(c.name);
    makeClient();
    client->useStorageHost(kHost);
    startWith(2);
    ChatPacket p = reply(inFlight().front());
    c.spoil(p);
    client->handlePacket(p);
    EXPECT_EQ(client->initialSyncError.get(), "Update Halvix Host.");
    EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
  }
}

TEST_F(ChatInitialSyncTest, AnErrorForTheSettingsOrAnInitialRoomEndsTheSync) {
  struct Case {
    const char* name;
    bool forRoom;
    std::optional<std::string> text;
    std::string error;
  };
  for (const Case& c :
       {Case{"the settings", false, std::nullopt, "Could not load chats."},
        Case{"an initial room", true, "Couldn't load history", "Couldn't load history"}}) {
    SCOPED_TRACE(c.name);
    makeClient();
    client->useStorageHost(kHost);
    startWith(2);
    ChatPacket failed{.kind = "error", .text = c.text};
    if (c.forRoom) {
      failed.syncRequestID = inFlight().front();
      failed.thread = "T0";
    } else {
      failed.request = *Access::initialConfigRequest(*client);
    }
    client->handlePacket(failed);
    EXPECT_EQ(client->initialSyncError.get(), c.error);
    EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
    EXPECT_THAT(Access::initialInFlightRooms(*client), IsEmpty());
    EXPECT_THAT(Access::threadSyncRequests(*client), IsEmpty());
  }
}

TEST_F(ChatInitialSyncTest, ARoomThatDidNotSaveEndsTheSync) {
  startWith(1);
  const Uuid request = inFlight().front();
  breakStore(Access::initialInFlightRooms(*client).at(request).id);
  finish(request);
  EXPECT_EQ(client->initialSyncError.get(), "Could not save. Try again.");
  EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
}

class ChatThreadHistoryTest : public ChatCatalogTest {
 protected:
  void SetUp() override {
    ChatCatalogTest::SetUp();
    goOnline();
    shown = savedRoom("/a", "T1", {}, true);
  }
  // The history asked for the room on screen.
  Uuid ask() {
    Access::requestThreadSync(*client, *client->roomRegistry().room(shown.id), std::nullopt);
    return Access::threadSyncRequests(*client).at("T1").id;
  }
  ChatPacket delta(const Uuid& request, int lines, bool more, bool paged = true) {
    ChatPacket p = packet("threadDelta");
    p.room = shown.id;
    p.project = "/a";
    p.thread = "T1";
    p.syncRequestID = request;
    if (paged) p.pagedHistory = true;
    p.hasMoreHistory = more;
    p.lines = std::vector<ChatLine>{};
    for (int i = 0; i < lines; ++i) {
      p.lines->push_back(chatLine("user", "line " + std::to_string(next_), 100 + next_,
                                  "turn-" + std::to_string(next_)));
      ++next_;
    }
    return p;
  }
  std::size_t storedLines() { return store().loadRoom(shown.id, kHost)->lines.size(); }
  CachedChatRoom shown;
  int next_ = 0;
};

TEST_F(ChatThreadHistoryTest, APagedReplyGathersOnePageAndDropsWhatGoesBeyondIt) {
  // A page of 20 in batches of 12 and 8: merged once whole.
  ask();
  const Uuid request = Access::threadSyncRequests(*client).at("T1").id;
  client->handlePacket(delta(request, 12, true));
  EXPECT_EQ(storedLines(), 0u);
  client->handlePacket(delta(request, 8, false));
  EXPECT_EQ(storedLines(), 20u);
  EXPECT_FALSE(Access::threadSyncRequests(*client).contains("T1"));

  // Two replies of 15: the second is dropped, the request still waits.
  wait(30);
  const Uuid again = ask();
  client->handlePacket(delta(again, 15, true));
  client->handlePacket(delta(again, 15, false));
  ASSERT_TRUE(Access::threadSyncRequests(*client).contains("T1"));
  EXPECT_EQ(Access::threadSyncRequests(*client).at("T1").page.size(), 15u);
  EXPECT_EQ(storedLines(), 20u);
}

TEST_F(ChatThreadHistoryTest, AReplyForTheThreadMatchingNeitherRoomNorRequestIsIgnored) {
  const Uuid request = ask();
  ChatPacket stray = delta(Uuid::random(), 3, false);
  stray.room = Uuid::random();
  client->handlePacket(stray);
  EXPECT_EQ(Access::threadSyncRequests(*client).at("T1").id, request);
  EXPECT_FALSE(store().loadRoom(*stray.room, kHost));
  EXPECT_EQ(storedLines(), 0u);
}

TEST_F(ChatThreadHistoryTest, TheLastReplySetsWhenTheThreadIsAskedForAgain) {
  struct Case {
    const char* name;
    bool needsTurnRefresh;
    bool live;
    std::optional<double> after;
  };
  for (const Case& c :
       {Case{"a turn still running", true, false, std::nullopt},
        Case{"live stream", false, true, 600}, Case{"no live stream", false, false, 60}}) {
    SCOPED_TRACE(c.name);
    wait(30);
    client->supportsLiveStream.set(c.live);
    ChatPacket last = delta(ask(), 1, false);
    last.needsTurnRefresh = c.needsTurnRefresh;
    client->handlePacket(last);
    const MonotonicTime expected =
        c.after ? loop.now() + std::chrono::round<MonotonicTime::duration>(Seconds(*c.after))
                : MonotonicTime::min();
    EXPECT_EQ(Access::threadRefreshAfter(*client).at("T1"), expected);
  }
}

TEST_F(ChatThreadHistoryTest, ALongLineInPartsIsRebuiltUpToItsLimitAndDroppedOtherwise) {
  // A part of `size` bytes at `offset` of a `total`-byte text of line `line`.
  const auto part = [&](const Uuid& request, const Uuid& line, std::int64_t offset,
                        std::int64_t total, std::size_t size) {
    ChatPacket p = delta(request, 1, offset + static_cast<std::int64_t>(size) < total, false);
    p.lines->front().id = line;
    p.lines->front().text = std::string(size, 'a');
    p.syncTextPart = ChatPacket::TextPart{.byteOffset = offset, .totalBytes = total};
    return p;
  };
  constexpr std::int64_t limit = 16000000;
  const Uuid line = Uuid::random();
  client->handlePacket(part(ask(), line, 0, limit, limit / 2));
  EXPECT_EQ(Access::partialSyncText(*client).at("T1").bytes.size(),
            static_cast<std::size_t>(limit / 2));
  client->handlePacket(
      part(Access::threadSyncRequests(*client).at("T1").id, line, limit / 2, limit, limit / 2));
  EXPECT_FALSE(Access::partialSyncText(*client).contains("T1"));
  const auto stored = store().loadRoom(shown.id, kHost);
  ASSERT_EQ(stored->lines.size(), 1u);
  EXPECT_EQ(stored->lines.front().text.size(), static_cast<std::size_t>(limit));

  struct Case {
    const char* name;
    std::int64_t total;
    // A first part, then this one.
    std::int64_t secondOffset;
    bool sameLine;
  };
  for (const Case& c :
       {Case{"over the limit", limit + 1, 0, true}, Case{"out of order", 100, 60, true},
        Case{"another line", 100, 50, false}}) {
    SCOPED_TRACE(c.name);
    wait(30);
    const Uuid request = ask();
    const Uuid first = Uuid::random();
    if (c.secondOffset > 0) client->handlePacket(part(request, first, 0, c.total, 50));
    client->handlePacket(
        part(request, c.sameLine ? first : Uuid::random(), c.secondOffset, c.total, 10));
    EXPECT_FALSE(Access::partialSyncText(*client).contains("T1"));
    EXPECT_FALSE(Access::threadSyncRequests(*client).contains("T1"));
    EXPECT_EQ(Access::threadRefreshAfter(*client).at("T1"), MonotonicTime::min());
    EXPECT_EQ(storedLines(), 1u);
  }
}

TEST_F(ChatThreadHistoryTest, TheOlderPageThatHadToWaitIsAskedForOnceTheRequestEnds) {
  const Uuid request = ask();
  Access::deferredOlderRoom(*client) = shown.id;
  ChatPacket last = delta(request, 3, false);
  last.historyCursor = ChatHistoryCursor{.turn = "turn-0", .role = "user"};
  client->handlePacket(last);
  EXPECT_EQ(Access::deferredOlderRoom(*client), std::nullopt);
  const auto older = sentOf("syncThread");
  ASSERT_EQ(older.size(), 2u);
  EXPECT_TRUE(older[1].historyCursor);
  // Once only: the next reply finds nothing deferred.
  client->handlePacket(delta(older[1].request, 1, false));
  EXPECT_EQ(sentOf("syncThread").size(), 2u);
}

}  // namespace
}  // namespace hx::test
