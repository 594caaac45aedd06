// A thread's history requests on their own, on a manual loop: what is asked
// of the computer and when, how the batches of an answer reach the room, and
// a long line put together from its parts.

#include "remote/chat/chat_thread_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/remote/chat/chat_test_lines.h"

namespace hx::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

class ChatThreadPagesTest : public ::testing::Test {
 protected:
  struct Merged {
    ChatPacket batch;
    Uuid room;
    bool older;
  };

  // Sends the request for the room's new turns, or an older page with
  // `cursor`; the packet it sent.
  ChatPacket ask(std::optional<ChatHistoryCursor> cursor = std::nullopt) {
    pages.request(room, "/a", "T1", cursor);
    EXPECT_THAT(sent, ::testing::Not(IsEmpty()));
    return sent.back();
  }
  // A batch of `count` lines answering `request`, the last one unless `more`.
  ChatPacket batch(const ChatPacket& request, int count, bool more) {
    ChatPacket p{.kind = "threadDelta"};
    p.room = room.id;
    p.project = "/a";
    p.thread = "T1";
    p.syncRequestID = request.request;
    p.pagedHistory = true;
    p.hasMoreHistory = more;
    p.lines = std::vector<ChatLine>{};
    for (int i = 0; i < count; ++i) {
      p.lines->push_back(chatLine("assistant", "line " + std::to_string(next), 100 + next));
      ++next;
    }
    return p;
  }
  // The part of a long line's text at `offset` of `total` bytes.
  ChatPacket part(const ChatPacket& request, const Uuid& line, std::string text,
                  std::int64_t offset, std::int64_t total) {
    ChatPacket p = batch(request, 1, offset + static_cast<std::int64_t>(text.size()) < total);
    p.pagedHistory.reset();
    p.lines->front().id = line;
    p.lines->front().text = std::move(text);
    p.syncTextPart = ChatPacket::TextPart{.byteOffset = offset, .totalBytes = total};
    return p;
  }

  ManualEventLoop loop;
  std::function<void()> onChange;
  Published<bool> liveStream{onChange, false};
  Published<std::optional<std::string>> initialSyncProgress{onChange, std::nullopt};
  Published<std::optional<Uuid>> selected{onChange, std::nullopt};
  CachedChatRoom room{.id = Uuid::random(), .project = "/a", .title = "Room", .thread = "T1"};
  std::vector<ChatPacket> sent;
  std::vector<Merged> merged;
  int olderLoads = 0;
  int next = 0;
  ChatThreadPages pages{
      loop,
      {.supportsLiveStream = liveStream,
       .initialSyncProgress = initialSyncProgress,
       .room = selected},
      {.send =
           [this](const ChatPacket& packet) {
             sent.push_back(packet);
             return true;
           },
       .roomOfThread = [](const std::optional<std::string>&) { return std::optional<Uuid>(); },
       .merge =
           [this](const ChatPacket& batch, const Uuid& id, bool older) {
             merged.push_back({batch, id, older});
           },
       .arrived = [] {},
       .loadOlder = [this] { ++olderLoads; },
       .clearSelection = [] {},
       .initialRoom = [](const std::optional<Uuid>&) { return std::optional<CachedRoomSummary>(); },
       .acceptInitial = [](const ChatPacket&, const CachedRoomSummary&) { return true; },
       .initialSynced = [](const ChatPacket&, const CachedRoomSummary&) {}}};
};

TEST_F(ChatThreadPagesTest, AnOlderPageIsMergedOnceWholeAndSetsNoRefreshTime) {
  const ChatPacket request = ask(ChatHistoryCursor{.turn = "turn-5", .role = "user"});
  EXPECT_EQ(request.kind, "syncThread");
  EXPECT_TRUE(request.historyCursor);
  EXPECT_EQ(request.pagedHistory, true);
  EXPECT_EQ(request.supportsSyncTextParts, true);

  pages.receive(batch(request, 12, true));
  EXPECT_THAT(merged, IsEmpty());
  pages.receive(batch(request, 8, false));
  ASSERT_THAT(merged, SizeIs(1));
  EXPECT_THAT(*merged[0].batch.lines, SizeIs(20));
  EXPECT_EQ(merged[0].room, room.id);
  EXPECT_TRUE(merged[0].older);
  EXPECT_TRUE(pages.idle());
  // An older page says nothing of the thread's new turns.
  EXPECT_TRUE(pages.refreshDue("T1"));
}

TEST_F(ChatThreadPagesTest, AReplyOfMoreThanOnePageIsNotTheOneAskedFor) {
  const ChatPacket request = ask();
  pages.receive(batch(request, 15, true));
  pages.receive(batch(request, 15, false));
  EXPECT_THAT(merged, IsEmpty());
  EXPECT_FALSE(pages.idle());
}

TEST_F(ChatThreadPagesTest, AThreadIsNotAskedAgainWithinTheIntervalAndTheOlderPageWaits) {
  selected.set(room.id);
  const ChatPacket first = ask();
  loop.advance(ChatThreadPages::kThreadSyncInterval - Seconds{1});
  pages.request(room, "/a", "T1", ChatHistoryCursor{.turn = "turn-5", .role = "user"});
  EXPECT_THAT(sent, SizeIs(1));

  // The newer turns' answer ends the request; the older page is shown then,
  // once.
  pages.receive(batch(first, 3, false));
  EXPECT_EQ(olderLoads, 1);
  pages.receive(batch(first, 1, false));
  EXPECT_EQ(olderLoads, 1);

  // Unanswered, a request is asked again once it is 20 s old.
  const ChatPacket unanswered = ask();
  loop.advance(ChatThreadPages::kThreadSyncInterval);
  pages.request(room, "/a", "T1", std::nullopt);
  ASSERT_THAT(sent, SizeIs(3));
  EXPECT_NE(sent[2].request, unanswered.request);
}

TEST_F(ChatThreadPagesTest, TheLastReplySetsWhenTheThreadIsDueAgain) {
  struct Case {
    const char* name;
    bool live;
    bool needsTurnRefresh;
    Seconds due;
  };
  for (const Case& c : {Case{"no live stream", false, false, Seconds{60}},
                        Case{"live stream", true, false, Seconds{600}},
                        Case{"a turn still running", false, true, Seconds{0}}}) {
    SCOPED_TRACE(c.name);
    liveStream.set(c.live);
    loop.advance(ChatThreadPages::kThreadSyncInterval);
    ChatPacket last = batch(ask(), 1, false);
    last.needsTurnRefresh = c.needsTurnRefresh;
    pages.receive(last);
    if (c.due > Seconds{0}) {
      loop.advance(c.due - Seconds{1});
      EXPECT_FALSE(pages.refreshDue("T1"));
      loop.advance(Seconds{1});
    }
    EXPECT_TRUE(pages.refreshDue("T1"));
  }
}

TEST_F(ChatThreadPagesTest, ALongLineIsRebuiltFromItsPartsEvenWhereACharacterIsSplit) {
  const ChatPacket request = ask();
  const Uuid line = Uuid::random();
  // "é" is two bytes, one in each part.
  pages.receive(part(request, line, "ab\xC3", 0, 5));
  EXPECT_THAT(merged, IsEmpty());
  pages.receive(part(request, line, "\xA9z", 3, 5));
  ASSERT_THAT(merged, SizeIs(1));
  ASSERT_THAT(*merged[0].batch.lines, SizeIs(1));
  EXPECT_EQ(merged[0].batch.lines->front().text, "ab\xC3\xA9z");
  EXPECT_EQ(merged[0].batch.lines->front().id, line);
  EXPECT_TRUE(pages.idle());
}

TEST_F(ChatThreadPagesTest, ALineOverTheLimitEndsTheRequestAndTheThreadIsDueAtOnce) {
  const ChatPacket request = ask();
  pages.receive(part(request, Uuid::random(), std::string(10, 'b'), 0,
                     ChatThreadPages::kMaxPartialTextBytes + 1));
  EXPECT_THAT(merged, IsEmpty());
  EXPECT_TRUE(pages.idle());
  EXPECT_TRUE(pages.refreshDue("T1"));
  // Nothing of it is kept for the next request's parts.
  const ChatPacket again = ask();
  const Uuid line = Uuid::random();
  pages.receive(part(again, line, "whole", 0, 5));
  ASSERT_THAT(merged, SizeIs(1));
  EXPECT_EQ(merged[0].batch.lines->front().text, "whole");
}

TEST_F(ChatThreadPagesTest, AFailureEndsTheRequestItAnswersAndOtherwiseHoldsTheRefresh) {
  const ChatPacket request = ask();
  EXPECT_EQ(pages.fail("T1", request.request), room.id);
  EXPECT_TRUE(pages.idle());

  EXPECT_EQ(pages.fail("T1", Uuid::random()), std::nullopt);
  loop.advance(ChatThreadPages::kFailedThreadRefreshDelay - Seconds{1});
  EXPECT_FALSE(pages.refreshDue("T1"));
  loop.advance(Seconds{1});
  EXPECT_TRUE(pages.refreshDue("T1"));
}

}  // namespace
}  // namespace hx::test
