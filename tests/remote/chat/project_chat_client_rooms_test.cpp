// How lines enter a room, how rooms are entered, drafts kept and rooms
// cleared, against a real history store.

#include <gmock/gmock.h>

#include <limits>

#include "core/chat/chat_trace_presentation.h"
#include "tests/remote/chat/chat_rooms_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class ChatRoomLinesTest : public ChatRoomsTest {
 protected:
  // A room saved with `lines`, entered.
  CachedChatRoom stored(std::vector<ChatLine> lines) {
    CachedChatRoom room = roomWith(std::move(lines));
    client->roomRegistry().mutate(room);
    return room;
  }
  std::vector<ChatLine> linesOf(const Uuid& room) {
    return client->roomRegistry().room(room)->lines;
  }

  ChatTurnTrace trace(std::string turn, ChatTraceStepStatus status,
                      bool finalAnswer = false) const {
    ChatTurnTrace t{.turnID = std::move(turn), .turnStatus = status, .hasFinalAnswer = finalAnswer};
    t.steps.push_back(ChatTraceStep{.id = "step",
                                    .kind = ChatTraceStepKind::commandExecution,
                                    .status = status,
                                    .title = "ls"});
    return t;
  }
};

TEST_F(ChatRoomLinesTest, ARepeatedIDInOneBatchUpdatesTheLineItsFirstCopyAppended) {
  const CachedChatRoom room = stored({});
  ChatLine first = chatLine("assistant", "draft answer", 10);
  ChatLine again = first;
  again.text = "final answer";
  Access::appendLine(*client, {first, again}, room.id);
  EXPECT_THAT(texts(linesOf(room.id)), ElementsAre("final answer"));
  EXPECT_EQ(storedText(room.id, first), "final answer");
}

TEST_F(ChatRoomLinesTest, KnownLinesChangeOnlyByTheirRules) {
  ChatLine photo = chatLine("user", "photo", 1);
  photo.attachment = ChatAttachmentMeta{
      .kind = "photo", .names = {"a.png"}, .localFiles = std::vector<std::string>{"/here/a.png"}};
  ChatLine photoFromMac = photo;
  photoFromMac.attachment = ChatAttachmentMeta{.kind = "photo",
                                               .names = {"a.png"},
                                               .totalBytes = 7,
                                               .localFiles = std::vector<std::string>{"/mac/a.png"},
                                               .transferID = Uuid::random()};
  ChatLine photoAfter = photoFromMac;
  photoAfter.attachment->localFiles = std::vector<std::string>{"/here/a.png"};

  const auto changes = [&](std::optional<std::int64_t> revision, std::string text) {
    ChatLine l = chatLine("changes", std::move(text), 2);
    l.changeRevision = revision;
    return l;
  };
  const ChatLine changes3 = changes(3, "three");

  ChatLine finished = chatLine("trace", "Worked", 3, "T", 1);
  finished.turnTrace = trace("T", ChatTraceStepStatus::completed, true);
  ChatLine traceUpdate = finished;
  traceUpdate.turnTrace = trace("T", ChatTraceStepStatus::failed, false);
  ChatLine traceAfter = traceUpdate;
  traceAfter.turnTrace->hasFinalAnswer = true;
  traceAfter.text = summaryTitle(*traceAfter.turnTrace);

  ChatLine answer = chatLine("assistant", "partial", 4);
  answer.isStreaming = true;
  answer.isCommentary = false;
  ChatLine answerUpdate = answer;
  answerUpdate.text = "whole";
  answerUpdate.isStreaming.reset();
  answerUpdate.isCommentary.reset();
  ChatLine answerAfter = answerUpdate;
  answerAfter.isCommentary = false;
  ChatLine userEdit = chatLine("user", "asked", 5);
  ChatLine userEditUpdate = userEdit;
  userEditUpdate.text = "edited on the Mac";

  struct Case {
    const char* name;
    ChatLine stored;
    ChatLine incoming;
    ChatLine expected;
  };
  const auto withID = [](ChatLine l, const ChatLine& as) {
    l.id = as.id;
    l.date = as.date;
    return l;
  };
  const std::vector<Case> cases = {
      {"a transferred attachment keeps this device's files", photo, photoFromMac, photoAfter},
      {"a higher revision replaces", changes3, withID(changes(4, "four"), changes3),
       withID(changes(4, "four"), changes3)},
      {"no revision never replaces a higher one", changes3,
       withID(changes(std::nullopt, "none"), changes3), changes3},
      {"an equal revision with a new text replaces", changes3,
       withID(changes(3, "three b"), changes3), withID(changes(3, "three b"), changes3)},
      {"a lower revision never replaces", changes3, withID(changes(2, "two"), changes3), changes3},
      {"an unrevised text gives way to a revision", withID(changes(std::nullopt, "old"), changes3),
       withID(changes(0, "old"), changes3), withID(changes(0, "old"), changes3)},
      {"a trace keeps its final answer", finished, traceUpdate, traceAfter},
      {"an answer takes text and streaming, keeps commentary", answer, answerUpdate, answerAfter},
      {"a user line keeps its text", userEdit, userEditUpdate, userEdit},
  };
  for (const Case& c : cases) {
    const CachedChatRoom room = stored({c.stored});
    Access::appendLine(*client, {c.incoming}, room.id);
    EXPECT_THAT(linesOf(room.id), ElementsAre(c.expected)) << c.name;
  }
}

TEST_F(ChatRoomLinesTest, NewLineRules) {
  ChatLine traceLine = chatLine("trace", "trace", 1, "T", 1);
  traceLine.turnTrace = trace("T", ChatTraceStepStatus::running);
  ChatLine finalAnswer = chatLine("assistant", "final", 2, "F", 2);
  ChatLine streaming = chatLine("assistant", "str", 3, "S", 1);
  streaming.isStreaming = true;
  streaming.codexItemID = "item-1";
  ChatLine streamingWithoutItem = chatLine("assistant", "str", 3, "N", 1);
  streamingWithoutItem.isStreaming = true;
  const CachedChatRoom room = stored({traceLine, finalAnswer, streaming, streamingWithoutItem});

  ChatLine progressAfterTrace = chatLine("progress", "dropped progress", 10, "T", 1);
  ChatLine progressElsewhere = chatLine("progress", "kept progress", 11, "U", 1);
  ChatLine lateReply = chatLine("assistant", "dropped preview", 12, "F", 3);
  lateReply.isReplyPreview = true;
  ChatLine earlyReply = chatLine("assistant", "kept preview", 13, "P", 1);
  earlyReply.isReplyPreview = true;
  ChatLine sameItem = chatLine("assistant", "streamed by item", 14, "S", 4);
  sameItem.codexItemID = "item-1";
  ChatLine anyItem = chatLine("assistant", "streamed without item", 15, "N", 0);
  anyItem.codexItemID = "item-9";
  Access::appendLine(
      *client, {progressAfterTrace, progressElsewhere, lateReply, earlyReply, sameItem, anyItem},
      room.id);

  const auto lines = linesOf(room.id);
  EXPECT_THAT(texts(lines), ElementsAre("trace", "final", "streamed by item",
                                        "streamed without item", "kept progress", "kept preview"));
  // Updated in place: the first answer's id, the new sequence and item, no
  // longer streaming.
  EXPECT_EQ(lines[2].id, streaming.id);
  EXPECT_EQ(lines[2].turnSequence, 4);
  EXPECT_EQ(lines[2].isStreaming, false);
  EXPECT_EQ(lines[3].id, streamingWithoutItem.id);
  EXPECT_EQ(lines[3].codexItemID, "item-9");
  EXPECT_EQ(lines[3].turnSequence, 1);
}

TEST_F(ChatRoomLinesTest, AnAnswerClosesTheTracesOfItsTurnUpToItsSequence) {
  ChatLine early = chatLine("trace", "early", 1, "T", 1);
  early.turnTrace = trace("T", ChatTraceStepStatus::running);
  ChatLine later = chatLine("trace", "later", 2, "T", 3);
  later.turnTrace = trace("T", ChatTraceStepStatus::running);
  ChatLine other = chatLine("trace", "other turn", 3, "U", 1);
  other.turnTrace = trace("U", ChatTraceStepStatus::running);
  const CachedChatRoom room = stored({early, later, other});

  Access::appendLine(*client, {chatLine("assistant", "answer", 4, "T", 2)}, room.id);
  auto lines = linesOf(room.id);
  const auto traceOf = [&](const ChatLine& l) {
    return *std::ranges::find(lines, l.id, &ChatLine::id)->turnTrace;
  };
  EXPECT_TRUE(traceOf(early).hasFinalAnswer);
  EXPECT_EQ(traceOf(early).turnStatus, ChatTraceStepStatus::completed);
  EXPECT_EQ(traceOf(early).steps[0].status, ChatTraceStepStatus::completed);
  EXPECT_EQ(std::ranges::find(lines, early.id, &ChatLine::id)->text, summaryTitle(traceOf(early)));
  EXPECT_FALSE(traceOf(later).hasFinalAnswer);
  EXPECT_EQ(traceOf(later).turnStatus, ChatTraceStepStatus::running);

  // Sequence 0 closes every trace of the turn, and no other turn's.
  Access::appendLine(*client, {chatLine("assistant", "closing", 5, "T", 0)}, room.id);
  lines = linesOf(room.id);
  EXPECT_TRUE(traceOf(later).hasFinalAnswer);
  EXPECT_FALSE(traceOf(other).hasFinalAnswer);
}

TEST_F(ChatRoomLinesTest, ALineTheStoreHoldsIsDroppedUnlessTheLookUpFails) {
  std::vector<ChatLine> lines = numbered(25);
  const CachedChatRoom room = stored(lines);
  client->window().show(loaded(room.id));  // keeps the newest 20 in memory
  ASSERT_TRUE(loaded(room.id).hasOlderLocalLines);

  ChatLine older = chatLine("user", "older, new", 1002.5);
  Access::appendLine(*client, {lines[1], older}, room.id);
  auto now = linesOf(room.id);
  EXPECT_EQ(now.size(), 21u);
  EXPECT_EQ(now.front().text, "older, new");  // sorted in before the window

  // The store cannot be searched: the line is kept.
  breakStore(room.id);
  Access::appendLine(*client, {lines[2]}, room.id);
  EXPECT_EQ(linesOf(room.id).size(), 22u);
  EXPECT_EQ(client->toast.get(), ProjectChatClient::kCouldNotSaveChats);
}

TEST_F(ChatRoomLinesTest, OnlyAnOlderLineSortsTheRoom) {
  // Out of order as it arrived; newer lines leave it so.
  const CachedChatRoom room = stored({chatLine("user", "five", 5), chatLine("user", "one", 1)});
  Access::appendLine(*client, {chatLine("user", "ten", 10)}, room.id);
  EXPECT_THAT(texts(linesOf(room.id)), ElementsAre("five", "one", "ten"));
  Access::appendLine(*client, {chatLine("user", "two", 2)}, room.id);
  EXPECT_THAT(texts(linesOf(room.id)), ElementsAre("one", "two", "five", "ten"));
}

TEST_F(ChatRoomLinesTest, AnEmptyBatchSavesAndPublishesNothing) {
  const Uuid fresh = Uuid::random();
  changes = 0;
  Access::appendLine(*client, {}, fresh);
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(std::filesystem::exists(databaseOf(fresh)));

  // A turn to bind is a change: the newest user line of this client gets it.
  const CachedChatRoom room = stored({chatLine("user", "asked", 1)});
  Access::appendLine(*client, {}, room.id, std::nullopt, std::nullopt, std::nullopt, "T1");
  EXPECT_EQ(linesOf(room.id)[0].codexTurnID, "T1");
  EXPECT_EQ(sqlite(room.id, "SELECT turn FROM line"), "T1");
}

TEST_F(ChatRoomLinesTest, TheSelectedRoomsWindowGrowsByTheLinesAtItsEnd) {
  const CachedChatRoom room = stored(numbered(20));
  Access::enterRoom(*client, loaded(room.id));
  ASSERT_EQ(client->lines->size(), 20u);
  Access::appendLine(*client,
                     {chatLine("user", "late", 1025), chatLine("user", "early", 900),
                      chatLine("user", "latest", 1030)},
                     room.id);
  EXPECT_EQ(Access::visibleLimit(*client), 22);
  EXPECT_EQ(client->lines->size(), 22u);
  EXPECT_EQ(client->lines->back().text, "latest");
  EXPECT_EQ(client->lines->front().text, "line 0");
}

TEST_F(ChatRoomLinesTest, SyncMarksAndTitles) {
  CachedChatRoom room = roomWith({});
  room.updatedAt = WallTime::fromReferenceSeconds(50);
  room.lastSyncedTimestampMs = 5;
  client->roomRegistry().mutate(room);
  // Lines without a turn move the room's date only.
  Access::appendLine(*client, {chatLine("user", "plain", 100)}, room.id);
  auto now = *client->roomRegistry().room(room.id);
  EXPECT_EQ(now.updatedAt, WallTime::fromReferenceSeconds(100));
  EXPECT_EQ(now.lastSyncedTimestampMs, 5);
  // The latest date of the whole batch counts, in milliseconds since 1970.
  ChatLine dropped = chatLine("progress", "dropped", 300.25, "T", 1);
  ChatLine traceLine = chatLine("trace", "trace", 1, "T", 1);
  Access::appendLine(*client, {traceLine, chatLine("assistant", "a", 200, "T", 2), dropped},
                     room.id, "/other", "thread-9", "Renamed");
  now = *client->roomRegistry().room(room.id);
  EXPECT_EQ(now.lastSyncedTimestampMs,
            static_cast<std::int64_t>((300.25 + WallTime::unixToReferenceSeconds) * 1000));
  EXPECT_EQ(now.updatedAt, WallTime::fromReferenceSeconds(300.25));
  EXPECT_EQ(now.project, "/other");
  EXPECT_EQ(now.thread, "thread-9");
  EXPECT_EQ(now.title, "Renamed");
  // A peer's line dated past any millisecond count is held at the largest,
  // and stored.
  Access::appendLine(*client, {chatLine("assistant", "far", 1e300, "T", 3)}, room.id);
  now = *client->roomRegistry().room(room.id);
  EXPECT_EQ(now.lastSyncedTimestampMs, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(store().loadRoom(room.id, kHost)->lastSyncedTimestampMs,
            std::numeric_limits<std::int64_t>::max());
  // A room made by its first lines is named after its project.
  const Uuid made = Uuid::random();
  client->projects.set({{.id = "/src/app", .name = "App"}});
  Access::appendLine(*client, {chatLine("user", "hello", 1)}, made, "/src/app");
  EXPECT_EQ(client->roomRegistry().room(made)->title, "App");
}

// --- Entering rooms and drafts ----------------------------------------------------------

TEST_F(ChatRoomLinesTest, EnteringARoomLetsThePreviousOneLeaveMemoryUnlessItHasUnsavedChanges) {
  const CachedChatRoom a = stored({chatLine("user", "a", 1)});
  const CachedChatRoom b = stored({chatLine("user", "b", 1)});
  const std::uint64_t token = client->roomEntryToken.get();

  Access::enterRoom(*client, loaded(a.id));
  Access::enterRoom(*client, loaded(b.id));
  EXPECT_FALSE(Access::loadedRooms(*client).contains(a.id));
  EXPECT_EQ(client->room.get(), b.id);
  EXPECT_EQ(client->roomEntryToken.get(), token + 2);
  Access::enterRoom(*client, loaded(b.id));
  EXPECT_EQ(client->roomEntryToken.get(), token + 3);

  // A pending debounced save keeps B.
  client->window().saveDraft("typing", false);
  Access::enterRoom(*client, *client->roomRegistry().room(a.id));
  EXPECT_TRUE(Access::loadedRooms(*client).contains(b.id));
  // So does a failed save.
  breakStore(a.id);
  client->window().saveDraft("unsaved", true);
  EXPECT_EQ(client->toast.get(), ProjectChatClient::kCouldNotSaveChats);
  Access::enterRoom(*client, *client->roomRegistry().room(b.id));
  EXPECT_TRUE(Access::loadedRooms(*client).contains(a.id));
  EXPECT_EQ(client->draft.get(), "typing");
}

TEST_F(ChatRoomLinesTest, ADraftIsSavedOnceAndTheSameTextNotAgain) {
  const CachedChatRoom room = stored({});
  Access::enterRoom(*client, loaded(room.id));
  client->window().saveDraft("hello", true);
  EXPECT_EQ(sqlite(room.id, "SELECT json_extract(metadata,'$.draft') FROM room"), "hello");
  countRoomWrites(room.id);
  changes = 0;
  client->window().saveDraft("hello", true);
  client->window().saveDraft("hello", false);
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(Access::dirtyRoomID(*client).has_value());
  EXPECT_EQ(roomWrites(room.id), 0);
  EXPECT_EQ(client->roomRegistry().index().rooms.front().draftPreview, "hello");
}

TEST_F(ChatRoomLinesTest, ClearingKeepsDraftAndTitleAndAFailingStoreKeepsEveryLine) {
  CachedChatRoom room =
      roomWith({chatLine("user", "one", 1), chatLine("assistant", "two", 2)}, "Kept title");
  room.draft = "kept draft";
  room.remoteUpdatedAtMs = 99;
  client->roomRegistry().mutate(room);
  Access::enterRoom(*client, loaded(room.id));

  breakStore(room.id);
  client->window().clearCurrentChat();
  EXPECT_EQ(client->toast.get(), ChatHistoryWindow::kCouldNotClearChats);
  EXPECT_EQ(client->lines->size(), 2u);
  EXPECT_EQ(loaded(room.id).lines.size(), 2u);
  mendStore(room.id);

  client->window().clearCurrentChat();
  const CachedChatRoom cleared = loaded(room.id);
  EXPECT_TRUE(cleared.lines.empty());
  EXPECT_EQ(cleared.draft, "kept draft");
  EXPECT_EQ(cleared.title, "Kept title");
  EXPECT_EQ(cleared.remoteUpdatedAtMs, std::nullopt);
  EXPECT_TRUE(client->lines->empty());
  EXPECT_EQ(storedLineCount(room.id), 0);
  EXPECT_EQ(sqlite(room.id, "SELECT json_extract(metadata,'$.draft') FROM room"), "kept draft");
}

TEST_F(ChatRoomLinesTest, ARoomWhoseFirstSaveFailedIsWrittenWholeOnceTheStoreWorks) {
  CachedChatRoom room = roomWith(numbered(3));
  breakStore(room.id);
  client->roomRegistry().mutate(room);
  EXPECT_EQ(client->toast.get(), ProjectChatClient::kCouldNotSaveChats);
  EXPECT_EQ(loaded(room.id).lines.size(), 3u);
  ASSERT_TRUE(Access::unsavedBaselines(*client).contains(room.id));
  EXPECT_TRUE(Access::unsavedBaselines(*client).at(room.id).lines.empty());

  mendStore(room.id);
  room.lines.push_back(chatLine("user", "line 3", 2000));
  client->roomRegistry().mutate(room);
  EXPECT_EQ(storedLineCount(room.id), 4);
  EXPECT_FALSE(Access::unsavedBaselines(*client).contains(room.id));
}

}  // namespace
}  // namespace hx::test
