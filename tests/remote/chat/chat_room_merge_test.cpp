// The room functions of the computer's turns: one copy of each line of a
// turn, whichever way and under whichever id the computer sends it again;
// the page and sync markers; streamed deltas and traces; the end of a turn.

#include "remote/chatrooms/chat_room_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/chat/chat_trace_presentation.h"
#include "core/chat/line_milliseconds.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx::test {
namespace {

constexpr std::string_view mergeThread = "thread-1";
constexpr std::string_view mergeTurnID = "turn-1";
const WallTime mergeNow = WallTime::fromUnixSeconds(1'800'000'000);

ChatLine hostLine(std::string role, std::string text, std::int64_t sequence) {
  ChatLine line{
      .id = Uuid::random(), .role = std::move(role), .text = std::move(text), .date = mergeNow};
  line.origin = MessageOrigin::host;
  line.codexTurnID = std::string(mergeTurnID);
  line.turnSequence = sequence;
  return line;
}

// The device's own line as it shows it before the computer took it.
ChatLine postedLine(std::string text, WallTime date = mergeNow) {
  return ChatLine{.id = Uuid::random(),
                  .role = "user",
                  .text = std::move(text),
                  .date = date,
                  .delivery = ChatDeliveryState::sending};
}

ChatTurnTrace reasoningTrace(std::int64_t segment, std::int64_t sequence) {
  ChatTurnTrace trace{
      .turnID = std::string(mergeTurnID), .segmentIndex = segment, .turnSequence = sequence};
  trace.steps.push_back(ChatTraceStep{.id = "step", .kind = ChatTraceStepKind::reasoning});
  return trace;
}

ChatLine traceLine(std::int64_t segment, std::int64_t sequence, bool finalAnswer = false) {
  ChatLine line = hostLine("trace", "", sequence);
  line.turnTrace = reasoningTrace(segment, sequence);
  line.turnTrace->hasFinalAnswer = finalAnswer;
  return line;
}

template <class... Changes>
ChatLine with(ChatLine line, Changes... changes) {
  (changes(line), ...);
  return line;
}

ChatPacket linesPacket(std::vector<ChatLine> lines) {
  ChatPacket packet{.kind = "lines"};
  packet.lines = std::move(lines);
  return packet;
}

void merge(CachedChatRoom& room, std::vector<ChatLine> lines) {
  ChatRoomMerge::mergeLines(room, linesPacket(std::move(lines)), false, false);
}

const ChatLine* lineOfRole(const CachedChatRoom& room, std::string_view role, std::size_t nth = 0) {
  for (const ChatLine& line : room.lines) {
    if (line.role == role && nth-- == 0) return &line;
  }
  return nullptr;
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
  const auto photo = [](std::string name, std::optional<std::string> local) {
    return [name, local](ChatLine& l) {
      l.attachment = ChatAttachmentMeta{.kind = "photo", .names = {name}};
      if (local) l.attachment->localFiles = std::vector<std::string>{*local};
    };
  };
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
      {.name = "own user line bound by its trimmed text at 599.9 s",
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
      {.name = "own user line 600 s older is another line",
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
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 3u);
             const auto own = std::ranges::find(room.lines, stored[0].id, &ChatLine::id);
             EXPECT_FALSE(own->codexTurnID);
             EXPECT_TRUE(room.clientInitiatedTurnIDs.empty());
           }},
      {.name = "turn started here: a later posted line of the turn is found by its text",
       .stored = {with(postedLine("Hello"),
                       [](ChatLine& l) { l.codexTurnID = std::string(mergeTurnID); }),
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
      {.name = "a turn started here merges as the client's without a user line",
       .stored = {},
       .incoming = {hostLine("assistant", "Done.", 2)},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].origin, MessageOrigin::client);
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
      {.name = "a matched user line keeps its text and takes date, sequence and item",
       .stored = {with(hostLine("user", "Hello", 3),
                       [](ChatLine& l) { l.date = mergeNow - Seconds(5); })},
       .incoming = {with(hostLine("user", "Hello again", 3), itemID("item-user"))},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].id, stored[0].id);
             EXPECT_EQ(room.lines[0].text, "Hello");
             EXPECT_EQ(room.lines[0].codexItemID, "item-user");
             EXPECT_EQ(room.lines[0].date, mergeNow);
             EXPECT_EQ(room.lines[0].turnSequence, 3);
           }},
      {.name = "another item at another place in the turn is another line",
       .stored = {with(hostLine("assistant", "First.", 2), itemID("msg_1"))},
       .incoming = {with(hostLine("assistant", "Second.", 3), itemID("msg_2"))},
       .check = [](const CachedChatRoom& room, auto&, auto&) { EXPECT_EQ(room.lines.size(), 2u); }},
      {.name = "the streaming answer takes its final text, stops and follows the commentary flag",
       .stored = {with(hostLine("assistant", "Do", 1), streaming,
                       [](ChatLine& l) { l.isCommentary = true; })},
       .incoming = {with(hostLine("assistant", "Done.", 5), itemID("msg_1"))},
       .check =
           [](const CachedChatRoom& room, auto& stored, auto&) {
             ASSERT_EQ(room.lines.size(), 1u);
             EXPECT_EQ(room.lines[0].id, stored[0].id);
             EXPECT_EQ(room.lines[0].text, "Done.");
             EXPECT_EQ(room.lines[0].isStreaming, false);
             EXPECT_EQ(room.lines[0].isCommentary, std::nullopt);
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
                  with(hostLine("assistant", "…", 2),
                       [](ChatLine& l) { l.isReplyPreview = true; })},
       .incoming = {with(hostLine("assistant", "", 3), itemID("msg_1"))},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             ASSERT_EQ(room.lines.size(), 3u);
             EXPECT_TRUE(lineOfRole(room, "trace", 0)->turnTrace->hasFinalAnswer);
             EXPECT_TRUE(lineOfRole(room, "trace", 1)->turnTrace->hasFinalAnswer);
             EXPECT_EQ(lineOfRole(room, "assistant")->codexItemID, "msg_1");
             EXPECT_NE(lineOfRole(room, "assistant")->isReplyPreview, true);
           }},
      {.name = "an answer with text closes only the traces before it",
       .stored = {traceLine(0, 1), traceLine(1, 9)},
       .incoming = {with(hostLine("assistant", "Done.", 3), itemID("msg_1"))},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             EXPECT_TRUE(lineOfRole(room, "trace", 0)->turnTrace->hasFinalAnswer);
             EXPECT_FALSE(lineOfRole(room, "trace", 1)->turnTrace->hasFinalAnswer);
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
             EXPECT_EQ(room.lines[0].isStreaming, false);
           }},
      {.name = "change revision 3 does not replace 4",
       .stored = {with(hostLine("changes", "four", 0), revision(4))},
       .incoming = {with(hostLine("changes", "three", 0), revision(3))},
       .check = [](const CachedChatRoom& room, auto&,
                   auto&) { EXPECT_EQ(room.lines[0].text, "four"); }},
      {.name = "change revision 3 replaces 3",
       .stored = {with(hostLine("changes", "old", 0), revision(3))},
       .incoming = {with(hostLine("changes", "new", 0), revision(3))},
       .check = [](const CachedChatRoom& room, auto&,
                   auto&) { EXPECT_EQ(room.lines[0].text, "new"); }},
      {.name = "a change summary without revision replaces one without",
       .stored = {hostLine("changes", "old", 0)},
       .incoming = {hostLine("changes", "new", 0)},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             EXPECT_EQ(room.lines[0].text, "new");
             EXPECT_EQ(room.lines[0].changeRevision, std::nullopt);
           }},
      {.name = "a change summary without revision never replaces revision 1",
       .stored = {with(hostLine("changes", "first", 0), revision(1))},
       .incoming = {hostLine("changes", "none", 0)},
       .check = [](const CachedChatRoom& room, auto&,
                   auto&) { EXPECT_EQ(room.lines[0].text, "first"); }},
      {.name = "an attachment replaces only with a transfer, and the local files stay",
       .stored = {with(hostLine("user", "Photo", 0), photo("a.heic", "/local/a.heic")),
                  with(hostLine("user", "Second photo", 1), photo("b.heic", "/local/b.heic"))},
       .incoming = {with(hostLine("user", "Photo", 0), photo("x", std::nullopt)),
                    with(hostLine("user", "Second photo", 1), photo("y", std::nullopt),
                         [](ChatLine& l) { l.attachment->transferID = Uuid::random(); })},
       .check =
           [](const CachedChatRoom& room, auto&, auto& incoming) {
             ASSERT_EQ(room.lines.size(), 2u);
             EXPECT_EQ(room.lines[0].attachment->names, std::vector<std::string>{"a.heic"});
             EXPECT_EQ(room.lines[0].attachment->localFiles,
                       std::vector<std::string>{"/local/a.heic"});
             EXPECT_EQ(room.lines[1].attachment->names, std::vector<std::string>{"y"});
             EXPECT_EQ(room.lines[1].attachment->transferID, incoming[1].attachment->transferID);
             EXPECT_EQ(room.lines[1].attachment->localFiles,
                       std::vector<std::string>{"/local/b.heic"});
           }},
      {.name = "a new line from the computer never names files of this device",
       .stored = {},
       .incoming = {with(hostLine("user", "Photo", 0), photo("p.heic", "../../etc/passwd")),
                    with(ChatLine{.id = Uuid::random(), .role = "system", .date = mergeNow},
                         photo("q.heic", "../../etc/passwd"))},
       .check =
           [](const CachedChatRoom& room, auto&, auto&) {
             ASSERT_EQ(room.lines.size(), 2u);
             for (const ChatLine& line : room.lines) {
               ASSERT_TRUE(line.attachment);
               EXPECT_EQ(line.attachment->localFiles, std::nullopt);
             }
           }},
  };
}

TEST(ChatRoomMergeTest, KeepsOneCopyOfEachLine) {
  for (MergeCase& c : mergeCases()) {
    SCOPED_TRACE(c.name);
    CachedChatRoom room{.id = Uuid::random(), .thread = std::string(mergeThread)};
    room.lines = c.stored;
    if (c.postedHere) room.clientInitiatedTurnIDs.insert(std::string(mergeTurnID));
    merge(room, c.incoming);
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
  merge(room, {changed, localOnly, fresh, fresh});
  ASSERT_EQ(room.lines.size(), 3u);
  EXPECT_EQ(room.lines[0], stored);
  EXPECT_EQ(room.lines[1].origin, MessageOrigin::localOnly);
  EXPECT_EQ(room.lines[2].origin, MessageOrigin::host);
}

// The title comes from the packet's text cut to 60 characters; the project
// may become empty, the thread never.
TEST(ChatRoomMergeTest, PacketNamesTheRoom) {
  CachedChatRoom room{.id = Uuid::random(), .project = "/src/app", .title = "Old", .thread = "t-1"};
  ChatPacket packet = linesPacket({});
  packet.project = "";
  packet.thread = "";
  packet.text = "  " + std::string(70, 'x') + "\n";
  ChatRoomMerge::mergeLines(room, packet, false, false);
  EXPECT_EQ(room.project, "");
  EXPECT_EQ(room.thread, "t-1");
  EXPECT_EQ(room.title, std::string(60, 'x'));
  packet.text = " ";
  ChatRoomMerge::mergeLines(room, packet, false, false);
  EXPECT_EQ(room.title, std::string(60, 'x'));
}

// The page markers: the cursor and boundary follow each page but a repeated
// newest one; the newest markers never move for an older page.
TEST(ChatRoomMergeTest, PageMarkers) {
  const ChatHistoryCursor heldCursor{.turn = "held", .role = "user"};
  const ChatHistoryCursor pageCursor{.turn = "page", .role = "user"};
  const ChatLine heldLine =
      with(hostLine("user", "Held", 0), [](ChatLine& l) { l.codexTurnID = "turn-0"; });
  const Uuid heldBoundary = Uuid::random();
  struct Case {
    std::string name;
    std::vector<ChatLine> page;
    bool paged = true;
    bool older = false;
    bool initialSync = false;
    std::optional<std::string> lastTurnID;
    std::optional<ChatHistoryCursor> cursor;
    std::optional<Uuid> boundary;
    std::optional<Uuid> latestPageID;
    std::optional<std::string> lastSyncedTurnID;
  };
  const ChatLine first = hostLine("user", "Hi", 0);
  const ChatLine last =
      with(hostLine("assistant", "Done.", 2), [](ChatLine& l) { l.codexTurnID = "turn-2"; });
  const std::vector<Case> cases = {
      {.name = "a newest page",
       .page = {first, last},
       .cursor = pageCursor,
       .boundary = first.id,
       .latestPageID = last.id,
       .lastSyncedTurnID = "turn-2"},
      {.name = "a repeated newest page keeps cursor and boundary",
       .page = {first, heldLine},
       .cursor = heldCursor,
       .boundary = heldBoundary,
       .latestPageID = heldLine.id,
       .lastSyncedTurnID = "turn-0"},
      {.name = "a repeated newest page in an initial sync moves them",
       .page = {first, heldLine},
       .initialSync = true,
       .cursor = pageCursor,
       .boundary = first.id,
       .latestPageID = heldLine.id,
       .lastSyncedTurnID = "turn-0"},
      {.name = "an older page moves only cursor and boundary",
       .page = {first, last, heldLine},
       .older = true,
       .lastTurnID = "turn-9",
       .cursor = pageCursor,
       .boundary = first.id,
       .latestPageID = heldLine.id,
       .lastSyncedTurnID = "held-turn"},
      {.name = "an empty page clears boundary and newest page",
       .page = {},
       .cursor = pageCursor,
       .boundary = std::nullopt,
       .latestPageID = std::nullopt,
       .lastSyncedTurnID = "held-turn"},
      {.name = "an empty last turn falls back to the last line's",
       .page = {last, first},
       .lastTurnID = "",
       .cursor = pageCursor,
       .boundary = last.id,
       .latestPageID = first.id,
       .lastSyncedTurnID = std::string(mergeTurnID)},
      {.name = "the packet's last turn wins",
       .page = {first},
       .lastTurnID = "turn-5",
       .cursor = pageCursor,
       .boundary = first.id,
       .latestPageID = first.id,
       .lastSyncedTurnID = "turn-5"},
      {.name = "live lines move no page marker",
       .page = {first},
       .paged = false,
       .cursor = heldCursor,
       .boundary = heldBoundary,
       .latestPageID = heldLine.id,
       .lastSyncedTurnID = std::string(mergeTurnID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedChatRoom room{.id = Uuid::random(), .thread = std::string(mergeThread)};
    room.lines = {heldLine};
    room.historyCursor = heldCursor;
    room.historyBoundaryID = heldBoundary;
    room.latestPageID = heldLine.id;
    room.lastSyncedTurnID = "held-turn";
    room.remoteUpdatedAtMs = 5000;
    ChatPacket packet = linesPacket(c.page);
    if (c.paged) packet.pagedHistory = true;
    packet.historyCursor = pageCursor;
    packet.lastTurnID = c.lastTurnID;
    packet.remoteUpdatedAtMs = 9000;
    ChatRoomMerge::mergeLines(room, packet, c.older, c.initialSync);
    EXPECT_EQ(room.historyCursor, c.cursor);
    EXPECT_EQ(room.historyBoundaryID, c.boundary);
    EXPECT_EQ(room.latestPageID, c.latestPageID);
    EXPECT_EQ(room.lastSyncedTurnID, c.lastSyncedTurnID);
    EXPECT_EQ(room.remoteUpdatedAtMs, c.older ? 5000 : 9000);
  }
}

// The newest turn line's whole milliseconds; the room's date follows the
// last line or the computer's update, whichever is later, and neither goes
// back. A peer's date past the 64-bit range holds at the range's end.
TEST(ChatRoomMergeTest, SyncTimes) {
  struct Case {
    std::string name;
    double lineSeconds;
    std::optional<std::int64_t> remoteMs;
    std::int64_t syncedMs;
    WallTime updatedAt;
  };
  const std::vector<Case> cases = {
      {"the last line", 1000.0017, 500, 1'000'001, WallTime::fromUnixSeconds(1000.0017)},
      {"the computer's later update", 1000, 2'000'000, 1'000'000, WallTime::fromUnixSeconds(2000)},
      {"a date past the range", 1e300, std::nullopt, std::numeric_limits<std::int64_t>::max(),
       WallTime::fromUnixSeconds(1e300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedChatRoom room =
        ChatRoomMerge::newRoom(Uuid::random(), linesPacket({}), "Chat", ChatRooms::kDistantPast);
    room.lastSyncedTimestampMs = 10;
    ChatPacket packet = linesPacket({with(hostLine("user", "Hi", 0), [&](ChatLine& l) {
      l.date = WallTime::fromUnixSeconds(c.lineSeconds);
    })});
    packet.remoteUpdatedAtMs = c.remoteMs;
    ChatRoomMerge::mergeLines(room, packet, false, false);
    EXPECT_EQ(room.lastSyncedTimestampMs, c.syncedMs);
    EXPECT_EQ(room.updatedAt, c.updatedAt);
    // Nothing goes back.
    packet.lines->front().date = WallTime::fromUnixSeconds(1);
    packet.remoteUpdatedAtMs = 1;
    ChatRoomMerge::mergeLines(room, packet, false, false);
    EXPECT_EQ(room.lastSyncedTimestampMs, c.syncedMs);
    EXPECT_EQ(room.updatedAt, c.updatedAt);
  }
}

// --- Streamed turns ------------------------------------------------------------------

ChatStreamDeltaPayload delta(ChatStreamDeltaPayload::Target target, std::string text,
                             std::string item = "msg_1") {
  return ChatStreamDeltaPayload{.turnID = std::string(mergeTurnID),
                                .itemID = std::move(item),
                                .target = target,
                                .delta = std::move(text)};
}

using Target = ChatStreamDeltaPayload::Target;

class ChatStreamMergeTest : public ::testing::Test {
 protected:
  void apply(const ChatStreamDeltaPayload& d) {
    ChatRoomMerge::applyStreamDelta(room, d, mergeThread, mergeNow);
  }
  void update(const ChatTurnTrace& trace) {
    ChatRoomMerge::applyTraceUpdate(room, trace, mergeThread, mergeNow);
  }
  Uuid traceID(std::int64_t segment) const {
    return ChatLine::stableID(mergeThread, mergeTurnID, segment, "trace");
  }

  CachedChatRoom room{.id = Uuid::random(), .thread = std::string(mergeThread)};
};

TEST_F(ChatStreamMergeTest, TraceDeltasBuildOneLinePerSegment) {
  room.lines = {hostLine("progress", "Working", 0)};
  room.lines[0].date = mergeNow - Seconds(10);
  apply(delta(Target::reasoningText, "Think"));
  apply(delta(Target::reasoningText, "ing"));
  ASSERT_EQ(room.lines.size(), 1u);
  const ChatLine& line = room.lines[0];
  EXPECT_EQ(line.id, traceID(0));
  EXPECT_EQ(line.role, "trace");
  EXPECT_EQ(line.turnSequence, 1);
  EXPECT_EQ(line.origin, MessageOrigin::host);
  // 1 ms after the turn's last line, the progress line it replaced.
  EXPECT_EQ(line.date, mergeNow - Seconds(10) + Seconds(0.001));
  ASSERT_TRUE(line.turnTrace);
  EXPECT_EQ(line.turnTrace->turnStatus, ChatTraceStepStatus::running);
  EXPECT_EQ(line.text, summaryTitle(*line.turnTrace));

  ChatStreamDeltaPayload next = delta(Target::commandOutput, "ls");
  next.segmentIndex = 1;
  apply(next);
  ASSERT_EQ(room.lines.size(), 2u);
  EXPECT_EQ(room.lines[1].id, traceID(1));
  EXPECT_EQ(room.lines[1].turnSequence, 2);
}

TEST_F(ChatStreamMergeTest, AnswerDeltasBuildOneLinePerItem) {
  ChatStreamDeltaPayload first = delta(Target::commentary, "Look");
  first.startedAtMs = lineMilliseconds(mergeNow);
  apply(first);
  apply(delta(Target::finalMessage, "ing"));
  ASSERT_EQ(room.lines.size(), 1u);
  EXPECT_EQ(room.lines[0].id, ChatLine::stableID(mergeThread, mergeTurnID, 1, "assistant"));
  EXPECT_EQ(room.lines[0].text, "Looking");
  EXPECT_EQ(room.lines[0].isStreaming, true);
  // A final-message delta never clears the commentary mark.
  EXPECT_EQ(room.lines[0].isCommentary, true);
  EXPECT_EQ(room.lines[0].date, mergeNow + Seconds(0.002));

  apply(delta(Target::finalMessage, "Done", "msg_2"));
  ASSERT_EQ(room.lines.size(), 2u);
  EXPECT_EQ(room.lines[1].codexItemID, "msg_2");
  EXPECT_EQ(room.lines[1].isCommentary, std::nullopt);
  EXPECT_EQ(room.lines[1].turnSequence, 2);
}

TEST_F(ChatStreamMergeTest, StreamingLineWithoutItemTakesTheFirstItem) {
  room.lines = {with(hostLine("assistant", "Hel", 1), [](ChatLine& l) { l.isStreaming = true; })};
  apply(delta(Target::finalMessage, "lo", "msg_9"));
  ASSERT_EQ(room.lines.size(), 1u);
  EXPECT_EQ(room.lines[0].text, "Hello");
  EXPECT_EQ(room.lines[0].codexItemID, "msg_9");
}

// The first answer delta closes the traces before it; one at or after its
// sequence stays open, and reply previews go.
TEST_F(ChatStreamMergeTest, AnswerClosesEarlierTraces) {
  ChatLine before = traceLine(0, 1);
  before.turnTrace->turnStatus = ChatTraceStepStatus::running;
  ChatLine same = traceLine(1, 3);
  same.turnTrace->turnStatus = ChatTraceStepStatus::running;
  const ChatLine preview =
      with(hostLine("assistant", "…", 2), [](ChatLine& l) { l.isReplyPreview = true; });
  room.lines = {before, same, preview};
  ChatStreamDeltaPayload answer = delta(Target::finalMessage, "Done");
  answer.turnSequence = 3;
  answer.startedAtMs = 1234;
  apply(answer);
  const ChatLine& closed = *std::ranges::find(room.lines, before.id, &ChatLine::id);
  EXPECT_TRUE(closed.turnTrace->hasFinalAnswer);
  EXPECT_EQ(closed.turnTrace->turnStatus, ChatTraceStepStatus::completed);
  EXPECT_EQ(closed.turnTrace->completedAtMs, 1234);
  const ChatLine& open = *std::ranges::find(room.lines, same.id, &ChatLine::id);
  EXPECT_FALSE(open.turnTrace->hasFinalAnswer);
  EXPECT_EQ(open.turnTrace->turnStatus, ChatTraceStepStatus::running);
  EXPECT_EQ(std::ranges::count(room.lines, preview.id, &ChatLine::id), 0);
}

TEST_F(ChatStreamMergeTest, TraceUpdates) {
  room.lines = {hostLine("user", "Hello", 0), hostLine("progress", "Working", 0)};
  // No steps: nothing.
  update(ChatTurnTrace{.turnID = std::string(mergeTurnID)});
  EXPECT_EQ(room.lines.size(), 2u);

  ChatTurnTrace zero = reasoningTrace(0, 0);
  zero.turnStatus = ChatTraceStepStatus::running;
  update(zero);
  ASSERT_EQ(room.lines.size(), 2u);
  const ChatLine* trace = lineOfRole(room, "trace");
  EXPECT_EQ(trace->id, traceID(0));
  // Sequence 0 takes the next free place.
  EXPECT_EQ(trace->turnSequence, 1);
  EXPECT_EQ(trace->date, mergeNow + Seconds(0.001));
  EXPECT_EQ(lineOfRole(room, "progress"), nullptr);

  // A later segment finishes the earlier one at its start.
  ChatTurnTrace one = reasoningTrace(1, 2);
  one.startedAtMs = 777;
  update(one);
  const ChatLine& ended = *std::ranges::find(room.lines, traceID(0), &ChatLine::id);
  EXPECT_TRUE(ended.turnTrace->hasFinalAnswer);
  EXPECT_EQ(ended.turnTrace->turnStatus, ChatTraceStepStatus::completed);
  EXPECT_EQ(ended.turnTrace->completedAtMs, 777);
  EXPECT_EQ(std::ranges::count(room.lines, traceID(1), &ChatLine::id), 1);
}

// A trace line found by its segment takes the stable id from a trace update
// only; a delta leaves its id.
TEST_F(ChatStreamMergeTest, SegmentLineTakesTheStableIDOnlyFromUpdates) {
  const ChatLine other = traceLine(0, 1);
  room.lines = {other};
  apply(delta(Target::reasoningText, "more"));
  ASSERT_EQ(room.lines.size(), 1u);
  EXPECT_EQ(room.lines[0].id, other.id);
  update(reasoningTrace(0, 1));
  ASSERT_EQ(room.lines.size(), 1u);
  EXPECT_EQ(room.lines[0].id, traceID(0));
}

// Dated after the turn's last line, else after the delta's start.
TEST_F(ChatStreamMergeTest, AnchorDate) {
  ChatStreamDeltaPayload d = delta(Target::plan, "x");
  EXPECT_EQ(ChatRoomMerge::turnLineAnchorDate(room, d, mergeNow), mergeNow);
  d.startedAtMs = 5000;
  EXPECT_EQ(ChatRoomMerge::turnLineAnchorDate(room, d, mergeNow), WallTime::fromUnixSeconds(5));
  room.lines = {
      with(hostLine("user", "a", 0), [](ChatLine& l) { l.date = WallTime::fromUnixSeconds(7); }),
      with(hostLine("user", "b", 0), [](ChatLine& l) {
        l.date = WallTime::fromUnixSeconds(9);
        l.codexTurnID = "other";
      })};
  EXPECT_EQ(ChatRoomMerge::turnLineAnchorDate(room, d, mergeNow), WallTime::fromUnixSeconds(7));
}

// A trace the device built from live updates and the same trace in a
// replayed history meet under one id.
TEST_F(ChatStreamMergeTest, LiveTraceAndReplayedTraceAreOneLine) {
  room.lines = {hostLine("user", "Hello", 0)};
  update(reasoningTrace(0, 0));
  ChatTurnTrace later = reasoningTrace(0, 1);
  later.steps.push_back(
      ChatTraceStep{.id = "command", .kind = ChatTraceStepKind::commandExecution});
  update(later);
  ChatTurnTrace second = reasoningTrace(1, 2);
  second.turnStatus = ChatTraceStepStatus::running;
  update(second);
  ASSERT_EQ(room.lines.size(), 3u);
  EXPECT_EQ(room.lines[1].id, traceID(0));
  EXPECT_EQ(room.lines[1].turnTrace->steps.size(), 2u);
  EXPECT_TRUE(room.lines[1].turnTrace->hasFinalAnswer);

  ChatLine replayed = traceLine(0, 1);
  replayed.id = traceID(0);
  merge(room, {replayed});
  EXPECT_EQ(room.lines.size(), 3u);
  EXPECT_TRUE(room.lines[1].turnTrace->hasFinalAnswer);
}

// --- The end of a turn -----------------------------------------------------------------

TEST(ChatTurnEndTest, EndStates) {
  const std::vector<std::pair<std::optional<std::string>, ChatTraceStepStatus>> cases = {
      {"failed", ChatTraceStepStatus::failed},
      {"ERROR", ChatTraceStepStatus::failed},
      {"Interrupted", ChatTraceStepStatus::interrupted},
      {"Cancelled", ChatTraceStepStatus::interrupted},
      {"CANCELED", ChatTraceStepStatus::interrupted},
      {"done", ChatTraceStepStatus::completed},
      {std::nullopt, ChatTraceStepStatus::completed},
      {" error", ChatTraceStepStatus::completed},
  };
  for (const auto& [text, state] : cases) {
    SCOPED_TRACE(text.value_or("(none)"));
    EXPECT_EQ(ChatRoomMerge::turnEndState(text), state);
  }
  EXPECT_EQ(ChatRoomMerge::turnEndNotice(ChatTraceStepStatus::failed), "Turn failed");
  EXPECT_EQ(ChatRoomMerge::turnEndNotice(ChatTraceStepStatus::interrupted), "Turn interrupted");
  EXPECT_EQ(ChatRoomMerge::turnEndNotice(ChatTraceStepStatus::completed), "Reply ready");
}

TEST(ChatTurnEndTest, EndsStreamingAndRunningTracesAndFolds) {
  ChatLine trace = traceLine(0, 1);
  trace.turnTrace->turnStatus = ChatTraceStepStatus::running;
  const ChatLine answer =
      with(hostLine("assistant", "Done.", 2), [](ChatLine& l) { l.isStreaming = true; });
  ChatLine plain{.id = Uuid::random(), .role = "system", .text = "Note", .date = mergeNow};
  CachedChatRoom room{.id = Uuid::random(),
                      .lines = {plain, hostLine("user", "Hi", 0), trace, answer}};
  EXPECT_TRUE(ChatRoomMerge::endTurns(room, ChatTraceStepStatus::failed, 4242));
  ASSERT_EQ(room.lines.size(), 4u);
  EXPECT_EQ(room.lines[0].isStreaming, std::nullopt);
  const ChatLine& folded = *lineOfRole(room, "trace");
  EXPECT_EQ(folded.id, trace.id);
  EXPECT_EQ(folded.text, summaryTitle(*folded.turnTrace));
  EXPECT_EQ(lineOfRole(room, "assistant")->isStreaming, false);
  // Nothing left to end or fold.
  const CachedChatRoom ended = room;
  EXPECT_FALSE(ChatRoomMerge::endTurns(room, ChatTraceStepStatus::completed, 9999));
  EXPECT_EQ(room, ended);
}

}  // namespace
}  // namespace hx::test
