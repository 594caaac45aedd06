// The saves of rooms (debounced and immediate), what a failed save leaves
// for the next one, the room window, reading a computer's cache and the
// computers' chat previews, against a real history store.

#include <gmock/gmock.h>

#include "remote/chatrooms/chat_room_rules.h"
#include "tests/remote/chat/chat_rooms_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;

class ChatPersistenceTest : public ChatRoomsTest {
 protected:
  CachedChatRoom saved(std::vector<ChatLine> lines, std::string title = "Room") {
    CachedChatRoom room = roomWith(std::move(lines), std::move(title));
    client->roomRegistry().mutate(room);
    return room;
  }
  std::string storedDraft(const Uuid& room) const {
    return sqlite(room, "SELECT json_extract(metadata,'$.draft') FROM room");
  }
  // A change that only the debounced save writes.
  void setDraft(const Uuid& room, const std::string& text) {
    loaded(room).draft = text;
    client->roomRegistry().schedulePersist(room);
  }
};

TEST_F(ChatPersistenceTest, SavesOfOneRoomInABurstAreWrittenOnceAQuarterSecondAfterTheLast) {
  const CachedChatRoom room = saved({});
  countRoomWrites(room.id);
  setDraft(room.id, "first");
  wait(0.1);
  setDraft(room.id, "second");
  wait(0.2);
  EXPECT_EQ(roomWrites(room.id), 0);
  wait(0.05);
  EXPECT_EQ(roomWrites(room.id), 1);
  EXPECT_EQ(storedDraft(room.id), "second");
  wait(1);
  EXPECT_EQ(roomWrites(room.id), 1);
}

TEST_F(ChatPersistenceTest, AnotherRoomsSaveWritesTheDirtyRoomAtOnce) {
  const CachedChatRoom a = saved({});
  const CachedChatRoom b = saved({});
  setDraft(a.id, "a");
  wait(0.1);
  setDraft(b.id, "b");
  EXPECT_EQ(storedDraft(a.id), "a");
  EXPECT_EQ(storedDraft(b.id), "");
  wait(0.25);
  EXPECT_EQ(storedDraft(b.id), "b");
}

TEST_F(ChatPersistenceTest, AnImmediateSaveReplacesThePendingOne) {
  const CachedChatRoom room = saved({});
  setDraft(room.id, "pending");
  countRoomWrites(room.id);
  client->roomRegistry().persistNow(loaded(room.id), loaded(room.id));
  EXPECT_FALSE(Access::dirtyRoomID(*client).has_value());
  wait(1);
  EXPECT_EQ(roomWrites(room.id), 1);
}

TEST_F(ChatPersistenceTest, TwoFailedSavesKeepTheFirstBaselineAndTheNextSaveRepairsTheStore) {
  CachedChatRoom room = saved(numbered(2));
  breakStore(room.id);
  for (int i = 2; i < 4; ++i) {
    client->toast.set(std::nullopt);
    room.lines.push_back(chatLine("user", "line " + std::to_string(i), 2000 + i));
    client->roomRegistry().mutate(room);
    EXPECT_EQ(client->toast.get(), ProjectChatClient::kCouldNotSaveChats);
    ASSERT_TRUE(Access::unsavedBaselines(*client).contains(room.id));
    EXPECT_EQ(Access::unsavedBaselines(*client).at(room.id).lines.size(), 2u)
        << "after failure " << i - 1;
  }
  mendStore(room.id);
  room.draft = "repaired";
  client->roomRegistry().mutate(room);
  EXPECT_FALSE(Access::unsavedBaselines(*client).contains(room.id));
  EXPECT_EQ(storedLineCount(room.id), 4);
}

TEST_F(ChatPersistenceTest, TheIndexEntryNeverGoesBackInTime) {
  CachedChatRoom room = roomWith({});
  room.updatedAt = WallTime::fromReferenceSeconds(900);
  room.remoteUpdatedAtMs = 10;
  client->roomRegistry().upsertSummary(room, true);
  room.updatedAt = WallTime::fromReferenceSeconds(100);
  room.remoteUpdatedAtMs = 5;
  room.title = "Renamed";
  client->roomRegistry().upsertSummary(room, true);
  const auto& rooms = client->roomRegistry().index().rooms;
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].updatedAt, WallTime::fromReferenceSeconds(900));
  EXPECT_EQ(rooms[0].remoteUpdatedAtMs, 10);
  EXPECT_EQ(rooms[0].title, "Renamed");
  EXPECT_EQ(client->rooms->front().name, "Renamed");
  EXPECT_EQ(client->rooms->front().id, room.id.toString());
}

// A line changed in memory, as the streamed text of an answer changes it,
// reaches the store through the debounced save alone.
TEST_F(ChatPersistenceTest, ALineChangedThroughTheDebouncedSaveReachesTheStore) {
  const CachedChatRoom room = saved(numbered(3));
  loaded(room.id).lines[1].text = "streamed on";
  client->roomRegistry().schedulePersist(room.id);
  wait(0.3);
  EXPECT_EQ(storedText(room.id, room.lines[1]), "streamed on");

  // And again: the copy last written is the baseline, not the room itself.
  loaded(room.id).lines[1].text = "streamed further";
  client->roomRegistry().schedulePersist(room.id);
  wait(0.3);
  EXPECT_EQ(storedText(room.id, room.lines[1]), "streamed further");
}

TEST_F(ChatPersistenceTest, ShowingARoomWritesItsPendingSaveBeforeTrimmingIt) {
  const CachedChatRoom room = saved(numbered(35));
  loaded(room.id).lines[2].text = "changed, soon out of memory";
  client->roomRegistry().schedulePersist(room.id);
  wait(0.1);
  client->window().show(loaded(room.id));
  EXPECT_EQ(storedText(room.id, room.lines[2]), "changed, soon out of memory");
  EXPECT_EQ(loaded(room.id).lines.size(), 20u);

  // The trimmed room saves without taking the dropped lines from the store.
  CachedChatRoom next = loaded(room.id);
  next.lines.push_back(chatLine("user", "new", 5000));
  client->roomRegistry().mutate(next);
  EXPECT_EQ(storedLineCount(room.id), 36);
}

// --- The room window -------------------------------------------------------------------

TEST_F(ChatPersistenceTest, ShowingARoomKeepsItsNewestTwentyLines) {
  const CachedChatRoom room = saved(numbered(35));
  Access::enterRoom(*client, loaded(room.id));
  EXPECT_EQ(client->lines->size(), 20u);
  EXPECT_EQ(client->lines->front().text, "line 15");
  EXPECT_EQ(loaded(room.id).lines.size(), 20u);
  EXPECT_TRUE(loaded(room.id).hasOlderLocalLines);
  EXPECT_TRUE(client->hasOlderHistory.get());
  // Read back as the store pages it.
  const auto again = store().loadRoom(room.id, kHost);
  EXPECT_EQ(again->lines.size(), 20u);
  EXPECT_TRUE(again->hasOlderLocalLines);
}

TEST_F(ChatPersistenceTest, ARoomTheStoreLagsBehindIsNotTrimmed) {
  CachedChatRoom room = roomWith(numbered(35));
  breakStore(room.id);
  client->roomRegistry().mutate(room);
  ASSERT_TRUE(Access::unsavedBaselines(*client).contains(room.id));
  Access::enterRoom(*client, loaded(room.id));
  EXPECT_EQ(client->lines->size(), 20u);
  EXPECT_EQ(loaded(room.id).lines.size(), 35u);
  EXPECT_FALSE(loaded(room.id).hasOlderLocalLines);
  EXPECT_TRUE(client->hasOlderHistory.get());
}

TEST_F(ChatPersistenceTest, ASmallRoomWithoutCursorHasNoOlderHistory) {
  const CachedChatRoom room = saved(numbered(12));
  Access::enterRoom(*client, loaded(room.id));
  EXPECT_EQ(client->lines->size(), 12u);
  EXPECT_FALSE(client->hasOlderHistory.get());
}

TEST_F(ChatPersistenceTest, TheScrollPositionIsSavedAfterTheQuietPeriodAndTheSameOneNotAtAll) {
  const CachedChatRoom room = saved(numbered(3));
  Access::enterRoom(*client, loaded(room.id));
  client->window().setScrollID("line-2");
  wait(0.3);
  EXPECT_EQ(sqlite(room.id, "SELECT json_extract(metadata,'$.scrollID') FROM room"), "line-2");
  countRoomWrites(room.id);
  changes = 0;
  client->window().setScrollID("line-2");
  EXPECT_FALSE(Access::dirtyRoomID(*client).has_value());
  EXPECT_EQ(changes, 0);
  wait(0.3);
  EXPECT_EQ(roomWrites(room.id), 0);

  const std::uint64_t token = client->roomEntryToken.get();
  client->window().reenterSelectedRoom();
  EXPECT_EQ(client->roomEntryToken.get(), token + 1);
}

// --- A computer's cache ----------------------------------------------------------------

TEST_F(ChatPersistenceTest, LoadingACacheEntersTheSelectedRoomOrElseTheNewest) {
  CachedChatHost host;
  const Uuid gone = Uuid::random();
  const CachedChatRoom older = roomWith(numbered(1), "older");
  CachedChatRoom newer = roomWith(numbered(2), "newer");
  newer.updatedAt = WallTime::fromReferenceSeconds(800);
  for (const auto& room : {older, newer}) {
    store().saveRoom(room, kHost, std::nullopt, false);
    host.rooms.push_back(ChatRooms::summaryPreview(room));
  }
  host.selected = gone;
  store().saveHost(host, kHost);
  Access::loadHostCache(*client, kHost);
  EXPECT_EQ(client->room.get(), newer.id);
  EXPECT_EQ(client->lines->size(), 2u);

  host.selected = older.id;
  store().saveHost(host, kHost);
  Access::loadHostCache(*client, kHost);
  EXPECT_EQ(client->room.get(), older.id);

  store().saveHost(CachedChatHost{}, kHost);
  client->draft.set("left over");
  Access::loadHostCache(*client, kHost);
  EXPECT_EQ(client->room.get(), std::nullopt);
  EXPECT_TRUE(client->lines->empty());
  EXPECT_EQ(client->draft.get(), "");
}

TEST_F(ChatPersistenceTest, UsingTheSameComputerAgainReloadsItsCacheAndKeepsTheSession) {
  client->supportsWorkspaceTools.set(true);
  const CachedChatRoom room = saved({}, "Stored");
  client->useStorageHost(kHost);
  EXPECT_TRUE(client->supportsWorkspaceTools.get());
  EXPECT_EQ(client->room.get(), room.id);
  client->useStorageHost("HOST-B");
  EXPECT_FALSE(client->supportsWorkspaceTools.get());
  EXPECT_EQ(client->room.get(), std::nullopt);
}

TEST_F(ChatPersistenceTest, ASecondClientOnTheSameFoldersSeesWhatTheDebouncedSaveWrote) {
  const CachedChatRoom room = saved(numbered(3));
  Access::enterRoom(*client, loaded(room.id), true);
  loaded(room.id).lines[2].text = "written by the quiet save";
  client->roomRegistry().schedulePersist(room.id);
  wait(0.3);
  // As after a killed process: nothing more is written.
  const auto first = client;
  makeClient();
  client->useStorageHost(kHost);
  EXPECT_EQ(client->room.get(), room.id);
  EXPECT_EQ(client->lines->back().text, "written by the quiet save");
  (void)first;
}

// --- Previews of the computers' chats ------------------------------------------------

TEST_F(ChatPersistenceTest, AnotherComputersIndexIsReadOnce) {
  EXPECT_EQ(client->roomRegistry().chatPreview("HOST-B"), std::nullopt);
  CachedChatHost host;
  host.rooms.push_back(
      {.id = Uuid::random(), .updatedAt = WallTime::fromReferenceSeconds(5), .lastText = "old"});
  host.rooms.push_back(
      {.id = Uuid::random(), .updatedAt = WallTime::fromReferenceSeconds(9), .lastText = "new"});
  store().saveHost(host, "HOST-B");
  EXPECT_EQ(client->roomRegistry().chatPreview("HOST-B"), std::nullopt);
  // A client that has not asked yet reads it, newest first.
  makeClient();
  client->useStorageHost(kHost);
  const auto preview = client->roomRegistry().chatPreview("HOST-B");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->text, "new");
}

TEST_F(ChatPersistenceTest, TheConnectedComputersPreviewFollowsTheSelectedRoom) {
  CachedChatRoom newest = roomWith({chatLine("assistant", "newest answer", 10)}, "Newest");
  newest.updatedAt = WallTime::fromReferenceSeconds(9000);
  client->roomRegistry().mutate(newest);
  const CachedChatRoom shown = saved({chatLine("user", "older question", 5)}, "Shown");
  EXPECT_EQ(client->roomRegistry().chatPreview(kHost)->text, "newest answer");
  Access::enterRoom(*client, loaded(shown.id));
  client->window().saveDraft("typing here", false);
  const auto preview = client->roomRegistry().chatPreview(kHost);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->text, "typing here");
  EXPECT_TRUE(preview->isDraft);
}

}  // namespace
}  // namespace hx::test
