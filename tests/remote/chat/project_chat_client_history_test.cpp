// Older history of the selected room, paged in from the real store or asked
// of the computer; which room a packet about a thread belongs to; forks; and
// the computer's model settings under their revision.

#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatClientHistoryTest : public ChatDispatchTest {
 protected:
  const ChatHistoryCursor cursor{.turn = "turn-1", .role = "user", .sequence = 0};

  // A room of `count` lines saved and entered: the store holds them all,
  // memory the newest 20.
  CachedChatRoom shownRoom(int count) { return savedRoom("/src/app", "T1", numbered(count), true); }
  // A room only in memory (no store in use), entered.
  CachedChatRoom unstoredRoom(int count) {
    Access::storageHostID(*client).reset();
    CachedChatRoom room = roomWith(numbered(count));
    room.thread = "T1";
    room.historyCursor = cursor;
    Access::enterRoom(*client, room);
    return room;
  }
};

TEST_F(ChatClientHistoryTest, OlderStoredLinesArePagedInBeneathTheAnchor) {
  const CachedChatRoom room = shownRoom(35);
  ASSERT_EQ(client->lines->size(), 20u);
  ASSERT_TRUE(client->hasOlderHistory.get());
  const Uuid firstShown = client->lines->front().id;

  client->window().loadOlderHistory();
  EXPECT_EQ(Access::visibleLimit(*client), 35);
  EXPECT_EQ(client->window().historyAnchorID(), firstShown);
  EXPECT_EQ(texts(client->lines.get()), texts(room.lines));
  EXPECT_FALSE(client->hasOlderHistory.get());
  EXPECT_FALSE(loaded(room.id).hasOlderLocalLines);
}

TEST_F(ChatClientHistoryTest, StoredLinesTheRoomHoldsAlreadyAreNotDoubled) {
  const CachedChatRoom room = shownRoom(35);
  // An older line back in memory already, out of its place.
  loaded(room.id).lines.push_back(room.lines[10]);
  client->window().loadOlderHistory();
  const auto& held = loaded(room.id).lines;
  EXPECT_EQ(held.size(), 35u);
  std::set<Uuid> ids;
  for (const ChatLine& line : held) ids.insert(line.id);
  EXPECT_EQ(ids.size(), 35u);
}

TEST_F(ChatClientHistoryTest, AFailingStoreReadKeepsTheWindow) {
  const CachedChatRoom room = shownRoom(35);
  const std::vector<ChatLine> before = client->lines.get();
  breakStore(room.id);
  client->window().loadOlderHistory();
  EXPECT_EQ(client->toast.get(), "Could not load chats.");
  EXPECT_EQ(client->lines.get(), before);
  EXPECT_TRUE(loaded(room.id).hasOlderLocalLines);
  mendStore(room.id);
}

TEST_F(ChatClientHistoryTest, TheComputerIsAskedForAnOlderPageWhenTheRoomRunsShort) {
  goOnline();
  const CachedChatRoom room = unstoredRoom(30);
  ASSERT_EQ(client->lines->size(), 20u);

  client->window().loadOlderHistory();
  ASSERT_EQ(sent.size(), 1u);
  const ChatPacket& sync = sent[0];
  EXPECT_EQ(sync.kind, "syncThread");
  EXPECT_EQ(sync.room, room.id);
  EXPECT_EQ(sync.thread, "T1");
  EXPECT_EQ(sync.historyCursor, cursor);
  EXPECT_EQ(sync.pagedHistory, true);
  EXPECT_EQ(sync.supportsSyncTextParts, true);
  EXPECT_EQ(client->lines->size(), 20u);
  EXPECT_TRUE(Access::threadSyncRequests(*client).at("T1").older);
}

TEST_F(ChatClientHistoryTest, OfflineTheLastLocalLinesShowThenTheUserIsToldToConnect) {
  unstoredRoom(30);
  client->window().loadOlderHistory();
  EXPECT_EQ(client->lines->size(), 30u);
  EXPECT_EQ(client->toast.get(), std::nullopt);
  client->window().loadOlderHistory();
  EXPECT_EQ(client->toast.get(), "Connect to load older messages.");
  EXPECT_EQ(client->lines->size(), 30u);
}

TEST_F(ChatClientHistoryTest, ASecondSyncWithinTwentySecondsWaitsAndAnOlderPageIsDeferred) {
  goOnline();
  const CachedChatRoom room = savedRoom("/src/app", "T1");
  Access::requestThreadSync(*client, room, std::nullopt);
  wait(19.9);
  Access::requestThreadSync(*client, room, cursor);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(Access::deferredOlderRoom(*client), room.id);
  wait(0.1);
  Access::requestThreadSync(*client, room, cursor);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].historyCursor, cursor);
}

TEST_F(ChatClientHistoryTest, ANewHistoryViewShowsTheSelectedRoomAgain) {
  const CachedChatRoom room = shownRoom(35);
  client->window().loadOlderHistory();
  ASSERT_EQ(client->lines->size(), 35u);
  const Uuid view = Uuid::random();
  client->window().registerHistoryView(view);
  EXPECT_EQ(client->lines->size(), 20u);
  client->window().loadOlderHistory();
  client->window().registerHistoryView(view);
  EXPECT_EQ(client->lines->size(), 35u);
  client->window().unregisterHistoryView(view);
  EXPECT_THAT(Access::historyViews(*client), IsEmpty());
}

// --- Resolution, forks, model settings ----------------------------------------------------

TEST_F(ChatClientHistoryTest, APacketsRoomIsItsOwnThenTheSelectedRoomsThreadThenTheFirstSummarys) {
  const CachedRoomSummary first = summarise("/src/app", "T1");
  const CachedRoomSummary second = summarise("/src/app", "T2");
  const CachedChatRoom selected = savedRoom("/src/app", "T1", {}, true);
  // The selected room's summary last: the earlier one with its thread loses.
  auto& summaries = client->roomRegistry().index().rooms;
  std::ranges::stable_partition(summaries, [&](const auto& s) { return s.id != selected.id; });
  ASSERT_EQ(summaries.front().id, first.id);
  struct Case {
    const char* name;
    std::optional<Uuid> room;
    std::optional<std::string> thread;
    std::optional<Uuid> resolved;
  };
  const Uuid named = Uuid::random();
  for (const Case& c : {Case{"room given", named, "T2", named},
                        Case{"selected room's thread", std::nullopt, "T1", selected.id},
                        Case{"a summary's thread", std::nullopt, "T2", second.id},
                        Case{"unknown thread", std::nullopt, "T9", std::nullopt},
                        Case{"empty thread", std::nullopt, "", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    ChatPacket p = packet("queueUpdated");
    p.room = c.room;
    p.thread = c.thread;
    EXPECT_EQ(client->resolveRoomID(p), c.resolved);
  }
  EXPECT_EQ(client->roomIDForThread("T1"), first.id);
}

TEST_F(ChatClientHistoryTest, AForkMovesTheSelectedRoomToItsNewThread) {
  goOnline();
  const CachedChatRoom room = savedRoom("/src/app", "T-old", {chatLine("user", "hi", 1)}, true);
  Access::threadSyncRequests(*client)["T-old"] = {.id = Uuid::random(), .room = room.id};
  Access::partialSyncText(*client)["T-old"] = {.line = Uuid::random()};
  ChatPacket fork = packet("threadForked");
  fork.thread = "T-new";
  fork.threadSettings = ChatThreadLiveSettings{.model = "gpt"};
  client->handlePacket(fork);

  EXPECT_EQ(client->thread.get(), "T-new");
  EXPECT_EQ(store().loadRoom(room.id, kHost)->thread, "T-new");
  // The old thread's request gone, the new thread's history asked for.
  ASSERT_EQ(Access::threadSyncRequests(*client).size(), 1u);
  EXPECT_EQ(Access::threadSyncRequests(*client).begin()->first, "T-new");
  EXPECT_THAT(Access::partialSyncText(*client), IsEmpty());
  EXPECT_EQ(client->roomSettings->at(room.id).model, "gpt");
  EXPECT_EQ(client->lines->size(), 1u);
  EXPECT_EQ(client->toast.get(), std::nullopt);
}

TEST_F(ChatClientHistoryTest, AForkOfARoomNotHeldOnlyToastsAndOneWithoutAThreadDoesNothing) {
  ChatPacket fork = packet("threadForked");
  fork.room = Uuid::random();
  fork.text = "Forked on the Mac.";
  fork.thread = "";
  client->handlePacket(fork);
  EXPECT_EQ(client->toast.get(), std::nullopt);
  fork.thread = "T-new";
  client->handlePacket(fork);
  EXPECT_EQ(client->toast.get(), "Forked on the Mac.");
  EXPECT_EQ(client->roomRegistry().room(*fork.room), std::nullopt);
}

TEST_F(ChatClientHistoryTest, ModelSettingsFollowTheirRevisionAndAnEqualSummaryWritesNothing) {
  const auto config = [](std::string model) {
    return CodexModelConfigSummary{.selectedModel = std::move(model)};
  };
  const auto changed = [&](std::string model, std::optional<std::int64_t> revision) {
    ChatPacket p = packet(revision ? "modelConfigChanged" : "modelConfigResult");
    // A result carries the configuration of the request it answers.
    if (!revision) {
      client->models().awaitAnswer(Uuid::random(), std::nullopt);
      p.request = *client->models().waitingRequest();
    }
    p.modelConfig = config(std::move(model));
    p.configRevision = revision;
    client->handlePacket(p);
  };
  changed("first", 0);
  EXPECT_EQ(client->modelConfig->selectedModel, "first");
  EXPECT_EQ(client->models().revision(), 0);
  changed("seventh", 7);
  struct Case {
    std::string model;
    std::optional<std::int64_t> revision;
    std::string shown;
  };
  for (const Case& c : {Case{"fifth", 5, "seventh"}, Case{"again", 7, "again"},
                        Case{"unnumbered", std::nullopt, "unnumbered"}}) {
    SCOPED_TRACE(c.model);
    changed(c.model, c.revision);
    EXPECT_EQ(client->modelConfig->selectedModel, c.shown);
    EXPECT_EQ(client->models().revision(), 7);
  }
  EXPECT_EQ(store().loadHost(kHost)->modelConfig.selectedModel, "unnumbered");

  // Without both fields a change is ignored.
  ChatPacket bare = packet("modelConfigChanged");
  bare.modelConfig = config("bare");
  client->handlePacket(bare);
  EXPECT_EQ(client->modelConfig->selectedModel, "unnumbered");

  const auto index =
      temp.path() / "ClientChats" / ChatHistoryStore::hostFolderName(kHost) / "index.json";
  std::filesystem::remove(index);
  const int before = changes;
  changed("unnumbered", 9);
  EXPECT_FALSE(std::filesystem::exists(index));
  EXPECT_EQ(changes, before);
  EXPECT_EQ(client->models().revision(), 9);
}

}  // namespace
}  // namespace hx::test
