// The test device's room merge: one copy of each line of a turn, whichever
// way and under whichever id the host sends it again, as the chat client
// keeps its rooms.

#include "tests/support/chat/chat_room_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace hx::test {
namespace {

constexpr std::string_view mergeThread = "thread-1";
constexpr std::string_view mergeTurnID = "turn-1";
const WallTime mergeNow = WallTime::fromUnixSeconds(1'800'000'000);

ChatLine hostLine(std::string role, std::string text, std::int64_t sequence) {
  ChatLine line{.id = Uuid::random(), .role = std::move(role), .text = std::move(text), .date = mergeNow};
  line.origin = MessageOrigin::host;
  line.codexTurnID = std::string(mergeTurnID);
  line.turnSequence = sequence;
  return line;
}

// The device's own line as it shows it before the host took it.
ChatLine postedLine(std::string text, WallTime date = mergeNow) {
  return ChatLine{.id = Uuid::random(),
                  .role = "user",
                  .text = std::move(text),
                  .date = date,
                  .delivery = ChatDeliveryState::sending};
}

ChatLine traceLine(std::int64_t segment, std::int64_t sequence, bool finalAnswer = false) {
  ChatLine line = hostLine("trace", "", sequence);
  ChatTurnTrace trace{.turnID = std::string(mergeTurnID), .segmentIndex = segment, .turnSequence = sequence};
  trace.steps.push_back(ChatTraceStep{.id = "step", .kind = ChatTraceStepKind::reasoning});
  trace.hasFinalAnswer = finalAnswer;
  line.turnTrace = trace;
  return line;
}

template <class... Changes>
ChatLine with(ChatLine line, Changes... changes) {
  (changes(line), ...);
  return line;
}

struct MergeCase {
  std::string name;
  std::vector<ChatLine> stored;
  std::vector<ChatLine> incoming;
  std::function<void(const CachedChatRoom& room, const std::vector<ChatLine>& stored,
                     const std::vector<ChatLine>& incoming)>
      check;
  bool postedHere = false;
};

std::vector<MergeCase> mergeCases() {
  const auto itemID = [](std::string id) { return [id](ChatLine& l) { l.codexItemID = id; }; };
  const auto streaming = [](ChatLine& l) { l.isStreaming = true; };
  const auto sameID = [id = Uuid::random()](ChatLine& l) { l.id = id; };
  const auto revision = [](std::int64_t r) { return [r](ChatLine& l) { l.changeRevision = r; }; };
  return {
      {.name = "own user line bound by its id, keeping its text",
       .stored = {with(postedLine("Hello"), sameID)},
       .incoming = {with(hostLine("user", "Hello from the host", 0), sameID)},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             const ChatLine& line = room.lines[0];
             EXPECT_EQ(line.id, stored[0].id);
             EXPECT_EQ(line.text, "Hello");
             EXPECT_EQ(line.codexTurnID, std::string(mergeTurnID));
             EXPECT_EQ(line.delivery, ChatDeliveryState::delivered);
             EXPECT_EQ(line.origin, MessageOrigin::client);
             EXPECT_TRUE(room.clientInitiatedTurnIDs.contains(std::string(mergeTurnID)));
           }},
      {.name = "own user line bound by its text within ten minutes",
       .stored = {postedLine(" Hello\n", mergeNow - Seconds(599.9))},
       .incoming = {with(hostLine("user", "Hello", 0), itemID("item-user"))},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].id, stored[0].id);
             EXPECT_EQ(room.lines[0].codexItemID, "item-user");
             EXPECT_EQ(room.lines[0].date, mergeNow);
             EXPECT_TRUE(room.clientInitiatedTurnIDs.contains(std::string(mergeTurnID)));
           }},
      {.name = "own user line ten minutes older is another line",
       .stored = {postedLine("Hello", mergeNow - Seconds(600))},
       .incoming = {hostLine("user", "Hello", 0)},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             ASSERT_EQ(room.lines.size(), 2u);
             EXPECT_EQ(room.lines[0].delivery, ChatDeliveryState::sending);
             EXPECT_EQ(room.lines[1].origin, MessageOrigin::host);
             EXPECT_TRUE(room.clientInitiatedTurnIDs.empty());
           }},
      {.name = "only the first user line of a turn binds",
       .stored = {postedLine("Second")},
       .incoming = {hostLine("user", "First", 0), hostLine("user", "Second", 1)},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             ASSERT_EQ(room.lines.size(), 3u);
             EXPECT_FALSE(room.lines[0].codexTurnID);
             EXPECT_TRUE(room.clientInitiatedTurnIDs.empty());
           }},
      {.name = "turn started here: a later posted line of the turn is found by its text",
       .stored = {with(postedLine("Hello"), [](ChatLine& l) { l.codexTurnID = std::string(mergeTurnID); }),
                  postedLine("And more")},
       .incoming = {hostLine("user", "And more", 1)},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 2u);
             EXPECT_EQ(room.lines[1].id, stored[1].id);
             EXPECT_EQ(room.lines[1].codexTurnID, std::string(mergeTurnID));
             EXPECT_EQ(room.lines[1].turnSequence, 1);
             EXPECT_EQ(room.lines[1].delivery, ChatDeliveryState::delivered);
           },
       .postedHere = true},
      {.name = "the same answer under another id: found by its item, keeps its id",
       .stored = {with(hostLine("assistant", "Done.", 4), itemID("msg_7"))},
       .incoming = {with(hostLine("assistant", "Done!", 2), itemID("msg_7"))},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].id, stored[0].id);
             EXPECT_EQ(room.lines[0].text, "Done!");
             EXPECT_EQ(room.lines[0].turnSequence, 2);
             EXPECT_EQ(room.lines[0].isStreaming, false);
           }},
      {.name = "the same user line under another id: found by its place in the turn",
       .stored = {hostLine("user", "Hello", 0)},
       .incoming = {with(hostLine("user", "Hello again", 0), itemID("item-user"))},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].id, stored[0].id);
             EXPECT_EQ(room.lines[0].text, "Hello");
             EXPECT_EQ(room.lines[0].codexItemID, "item-user");
           }},
      {.name = "another item at another place in the turn is another line",
       .stored = {with(hostLine("assistant", "First.", 2), itemID("msg_1"))},
       .incoming = {with(hostLine("assistant", "Second.", 3), itemID("msg_2"))},
       .check = [](const CachedChatRoom& room, auto&, auto&) { EXPECT_EQ(room.lines.size(), 2u); }},
      {.name = "the streaming answer takes its final text and stops streaming",
       .stored = {with(hostLine("assistant", "Do", 1), streaming)},
       .incoming = {with(hostLine("assistant", "Done.", 5), itemID("msg_1"))},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].id, stored[0].id);
             EXPECT_EQ(room.lines[0].text, "Done.");
             EXPECT_EQ(room.lines[0].isStreaming, false);
           }},
      {.name = "a streaming answer of another item stays",
       .stored = {with(hostLine("assistant", "Do", 1), streaming, itemID("msg_0"))},
       .incoming = {with(hostLine("assistant", "Done.", 5), itemID("msg_1"))},
       .check = [](const CachedChatRoom& room, auto&, auto&) { EXPECT_EQ(room.lines.size(), 2u); }},
      {.name = "a trace segment under another id: one line, its final answer kept",
       .stored = {traceLine(0, 1, true)},
       .incoming = {traceLine(0, 1, false), traceLine(1, 3)},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 2u);
             EXPECT_EQ(room.lines[0].id, stored[0].id);
             ASSERT_TRUE(room.lines[0].turnTrace);
             EXPECT_TRUE(room.lines[0].turnTrace->hasFinalAnswer);
             EXPECT_FALSE(room.lines[0].text.empty());
           }},
      {.name = "an answer without text closes every trace of the turn and ends the previews",
       .stored = {traceLine(0, 1), traceLine(1, 9),
                  with(hostLine("assistant", "…", 2), [](ChatLine& l) { l.isReplyPreview = true; })},
       .incoming = {with(hostLine("assistant", "", 3), itemID("msg_1"))},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             ASSERT_EQ(room.lines.size(), 3u);
             EXPECT_TRUE(room.lines[0].turnTrace->hasFinalAnswer);
             EXPECT_TRUE(room.lines[1].turnTrace->hasFinalAnswer);
             EXPECT_EQ(room.lines[2].codexItemID, "msg_1");
           }},
      {.name = "a trace ends the progress lines of its turn, in the room and in the packet",
       .stored = {hostLine("progress", "Working", 1)},
       .incoming = {hostLine("progress", "Still working", 2), traceLine(0, 1)},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].role, "trace");
           }},
      {.name = "progress without a trace stays",
       .stored = {hostLine("progress", "Working", 1)},
       .incoming = {hostLine("progress", "Still working", 1)},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].text, "Still working");
           }},
      {.name = "a change summary only moves forward",
       .stored = {with(hostLine("changes", "four", 0), revision(4))},
       .incoming = {with(hostLine("changes", "three", 0), revision(3))},
       .check = [](const CachedChatRoom& room, auto&, auto&) { EXPECT_EQ(room.lines[0].text, "four"); }},
      {.name = "a change summary of the same revision replaces",
       .stored = {with(hostLine("changes", "old", 0), revision(3))},
       .incoming = {with(hostLine("changes", "new", 0), revision(3))},
       .check = [](const CachedChatRoom& room, auto&, auto&) { EXPECT_EQ(room.lines[0].text, "new"); }},
      {.name = "a change summary without revision never replaces one with a revision",
       .stored = {with(hostLine("changes", "first", 0), revision(1))},
       .incoming = {hostLine("changes", "none", 0)},
       .check = [](const CachedChatRoom& room, auto&, auto&) { EXPECT_EQ(room.lines[0].text, "first"); }},
      {.name = "an attachment replaces only with a transfer, and the local files stay",
       .stored = {with(hostLine("user", "Photo", 0),
                       [](ChatLine& l) {
                         l.attachment = ChatAttachmentMeta{.kind = "photo", .names = {"a.heic"}};
                         l.attachment->localFiles = std::vector<std::string>{"/local/a.heic"};
                       }),
                  with(hostLine("user", "Second photo", 1),
                       [](ChatLine& l) {
                         l.attachment = ChatAttachmentMeta{.kind = "photo", .names = {"b.heic"}};
                         l.attachment->localFiles = std::vector<std::string>{"/local/b.heic"};
                       })},
       .incoming = {with(hostLine("user", "Photo", 0),
                         [](ChatLine& l) { l.attachment = ChatAttachmentMeta{.kind = "photo", .names = {"x"}}; }),
                    with(hostLine("user", "Second photo", 1),
                         [](ChatLine& l) {
                           l.attachment = ChatAttachmentMeta{.kind = "photo", .names = {"y"}};
                           l.attachment->transferID = Uuid::random();
                         })},
       .check =
           [](const CachedChatRoom& room, auto&, auto& incoming) {
             ASSERT_EQ(room.lines.size(), 2u);
             EXPECT_EQ(room.lines[0].attachment->names, std::vector<std::string>{"a.heic"});
             EXPECT_EQ(room.lines[1].attachment->names, std::vector<std::string>{"y"});
             EXPECT_EQ(room.lines[1].attachment->transferID, incoming[1].attachment->transferID);
             EXPECT_EQ(room.lines[1].attachment->localFiles, std::vector<std::string>{"/local/b.heic"});
           }},
  };
}

TEST(ChatRoomMergeTest, KeepsOneCopyOfEachLine) {
  for (MergeCase& c : mergeCases()) {
    SCOPED_TRACE(c.name);
    CachedChatRoom room{.id = Uuid::random(), .thread = std::string(mergeThread)};
    room.lines = c.stored;
    if (c.postedHere) room.clientInitiatedTurnIDs.insert(std::string(mergeTurnID));
    mergeIncomingLines(room, c.incoming);
    c.check(room, c.stored, c.incoming);
  }
}

TEST(ChatRoomMergeTest, TurnlessLinesAreAddedOnceAndNeverChanged) {
  ChatLine stored{.id = Uuid::random(), .role = "system", .text = "Notice", .date = mergeNow};
  ChatLine localOnly{.id = Uuid::random(), .role = "system", .text = "Only here", .date = mergeNow};
  localOnly.setLocalOnly(true);
  ChatLine fresh{.id = Uuid::random(), .role = "system", .text = "New", .date = mergeNow};
  CachedChatRoom room{.id = Uuid::random()};
  room.lines = {stored};
  ChatLine changed = stored;
  changed.text = "Changed";
  mergeIncomingLines(room, std::vector<ChatLine>{changed, localOnly, fresh, fresh});
  ASSERT_EQ(room.lines.size(), 3u);
  EXPECT_EQ(room.lines[0], stored);
  EXPECT_EQ(room.lines[1].origin, MessageOrigin::localOnly);
  EXPECT_EQ(room.lines[2].origin, MessageOrigin::host);
}

// Lines of a turn started here come with the client's origin, even without
// the user line in the packet.
TEST(ChatRoomMergeTest, TurnStartedHereGivesItsLinesTheClientOrigin) {
  CachedChatRoom room{.id = Uuid::random()};
  room.clientInitiatedTurnIDs.insert(std::string(mergeTurnID));
  mergeIncomingLines(room, std::vector<ChatLine>{hostLine("assistant", "Done.", 2)});
  ASSERT_EQ(room.lines.size(), 1u);
  EXPECT_EQ(room.lines[0].origin, MessageOrigin::client);
}

// A trace the device built from live updates and the same trace in a
// replayed history meet under one id.
TEST(ChatRoomMergeTest, LiveTraceAndReplayedTraceAreOneLine) {
  CachedChatRoom room{.id = Uuid::random(), .thread = std::string(mergeThread)};
  room.lines = {hostLine("user", "Hello", 0)};
  ChatPacket update{.kind = "traceUpdated"};
  update.turnTrace = traceLine(0, 0).turnTrace;
  applyTraceUpdate(room, update, mergeNow);
  // Later updates of the segment carry the place it took.
  update.turnTrace->turnSequence = 1;
  update.turnTrace->steps.push_back(ChatTraceStep{.id = "command", .kind = ChatTraceStepKind::commandExecution});
  applyTraceUpdate(room, update, mergeNow);
  ASSERT_EQ(room.lines.size(), 2u);
  const Uuid traceID = ChatLine::stableID(mergeThread, mergeTurnID, 0, "trace");
  EXPECT_EQ(room.lines[1].id, traceID);
  EXPECT_EQ(room.lines[1].turnSequence, 1);
  EXPECT_EQ(room.lines[1].turnTrace->steps.size(), 2u);
  EXPECT_EQ(room.lines[1].date, mergeNow + Seconds(0.001));

  // A second segment ends the first one.
  ChatPacket second{.kind = "traceUpdated"};
  second.turnTrace = traceLine(1, 2).turnTrace;
  second.turnTrace->turnStatus = ChatTraceStepStatus::running;
  applyTraceUpdate(room, second, mergeNow);
  ASSERT_EQ(room.lines.size(), 3u);
  EXPECT_EQ(room.lines[2].id, ChatLine::stableID(mergeThread, mergeTurnID, 1, "trace"));
  EXPECT_EQ(room.lines[2].turnSequence, 2);
  EXPECT_TRUE(room.lines[1].turnTrace->hasFinalAnswer);

  ChatLine replayed = traceLine(0, 1);
  replayed.id = traceID;
  mergeIncomingLines(room, std::vector<ChatLine>{replayed});
  EXPECT_EQ(room.lines.size(), 3u);
  EXPECT_TRUE(room.lines[1].turnTrace->hasFinalAnswer);
}

}  // namespace
}  // namespace hx::test
