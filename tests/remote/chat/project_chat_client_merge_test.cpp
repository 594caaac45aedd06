// The computer's turns in the client's rooms: history pages and lines, saved
// to a real store unless nothing changed; streamed deltas and traces with
// the live settings, running threads, the selected room's window and the
// debounced save; the end of a turn with its notice, fold and save.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/chat/chat_trace_presentation.h"
#include "core/chat/line_milliseconds.h"
#include "tests/remote/chat/chat_rooms_fixture.h"

namespace hx::test {
namespace {

constexpr const char* kThread = "thread-7";
constexpr const char* kTurn = "turn-7";

ChatLine turnLine(std::string role, std::string text, double date, std::int64_t sequence) {
  ChatLine line = chatLine(std::move(role), std::move(text), date, std::string(kTurn), sequence);
  line.origin = MessageOrigin::host;
  return line;
}

ChatLine runningTraceLine(double date, std::int64_t sequence) {
  ChatLine line = turnLine("trace", "", date, sequence);
  ChatTurnTrace trace{
      .turnID = kTurn, .turnSequence = sequence, .turnStatus = ChatTraceStepStatus::running};
  trace.steps.push_back(ChatTraceStep{
      .id = "step", .kind = ChatTraceStepKind::reasoning, .status = ChatTraceStepStatus::running});
  line.turnTrace = trace;
  line.text = summaryTitle(trace);
  return line;
}

class ChatTurnMergeTest : public ChatRoomsTest {
 protected:
  ChatPacket linesFor(const Uuid& room, std::vector<ChatLine> lines) const {
    ChatPacket packet{.kind = "threadDelta", .room = room};
    packet.project = "/src/app";
    packet.thread = kThread;
    packet.lines = std::move(lines);
    return packet;
  }
  ChatPacket deltaFor(std::optional<Uuid> room, ChatStreamDeltaPayload::Target target,
                      std::string text) const {
    ChatPacket packet{.kind = "streamDelta", .room = room};
    packet.project = "/src/app";
    packet.thread = kThread;
    packet.streamDelta = ChatStreamDeltaPayload{
        .turnID = kTurn, .itemID = "msg_1", .target = target, .delta = std::move(text)};
    return packet;
  }
  ChatPacket turnState(const Uuid& room, std::optional<std::string> turn,
                       std::optional<std::string> text = std::nullopt) const {
    ChatPacket packet{.kind = "turnStateChanged", .room = room};
    packet.thread = kThread;
    packet.turnID = std::move(turn);
    packet.text = std::move(text);
    return packet;
  }
  // A room of the thread, held and stored, with its thread marked running.
  CachedChatRoom runningRoom(std::vector<ChatLine> lines) {
    CachedChatRoom held = roomWith(std::move(lines));
    held.thread = kThread;
    client->roomRegistry().mutate(held);
    client->runningThreadIDs.modify([](auto& ids) { ids.insert(kThread); });
    return held;
  }
  std::vector<std::pair<std::string, std::string>> notices;
};

// --- Lines and history pages --------------------------------------------------------------

TEST_F(ChatTurnMergeTest, ANewRoomIsDatedFromItsLastLineOrTheComputersLaterUpdate) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> remoteMs;
    WallTime updatedAt;
  };
  const ChatLine last = turnLine("assistant", "Done.", 2000, 2);
  const std::vector<Case> cases = {
      {"its last line", lineMilliseconds(WallTime::fromReferenceSeconds(1500)), last.date},
      {"the later update", lineMilliseconds(WallTime::fromReferenceSeconds(3000)),
       WallTime::fromReferenceSeconds(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = Uuid::random();
    ChatPacket packet = linesFor(id, {turnLine("user", "Hi", 1000, 0), last});
    packet.remoteUpdatedAtMs = c.remoteMs;
    Access::mergeIncomingLines(*client, packet, id);
    const auto stored = store().loadRoom(id, kHost);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->updatedAt, c.updatedAt);
    EXPECT_EQ(stored->lines.size(), 2u);
    EXPECT_EQ(stored->title, "Chat");
    EXPECT_EQ(stored->thread, kThread);
  }
}

TEST_F(ChatTurnMergeTest, AnIdenticalPacketWritesNothingAndStillRepublishes) {
  const CachedChatRoom held = roomWith({});
  Access::enterRoom(*client, held);
  // As the computer sends them: a finished answer says it no longer streams.
  ChatLine answer = turnLine("assistant", "Yes", 1001, 1);
  answer.isStreaming = false;
  const ChatPacket packet = linesFor(held.id, {turnLine("user", "Hi", 1000, 0), answer});
  Access::mergeIncomingLines(*client, packet, held.id);
  EXPECT_EQ(storedLineCount(held.id), 2);
  countRoomWrites(held.id);
  const int before = changes;
  Access::mergeIncomingLines(*client, packet, held.id);
  EXPECT_EQ(roomWrites(held.id), 0);
  EXPECT_GT(changes, before);
  EXPECT_EQ(client->lines->size(), 2u);
  EXPECT_EQ(client->thread.get(), kThread);
}

TEST_F(ChatTurnMergeTest, AnOlderPageShowsTwentyMoreLines) {
  CachedChatRoom held = roomWith(numbered(5, 5000));
  held.thread = kThread;
  held.latestPageID = held.lines.back().id;
  held.lastSyncedTurnID = "newest";
  held.remoteUpdatedAtMs = 77;
  Access::enterRoom(*client, held);
  ASSERT_EQ(client->lines->size(), 5u);
  std::vector<ChatLine> page = numbered(30, 100);
  for (ChatLine& line : page) line.origin = MessageOrigin::host;
  ChatPacket packet = linesFor(held.id, page);
  packet.pagedHistory = true;
  packet.historyCursor = ChatHistoryCursor{.turn = "older", .role = "user"};
  packet.remoteUpdatedAtMs = 99;
  packet.lastTurnID = "page-turn";
  Access::mergeIncomingLines(*client, packet, held.id, true);
  EXPECT_EQ(Access::visibleLimit(*client), 25);
  EXPECT_EQ(client->lines->size(), 25u);
  const CachedChatRoom& merged = loaded(held.id);
  EXPECT_EQ(merged.historyCursor, packet.historyCursor);
  EXPECT_EQ(merged.historyBoundaryID, page.front().id);
  EXPECT_EQ(merged.latestPageID, held.latestPageID);
  EXPECT_EQ(merged.lastSyncedTurnID, "newest");
  EXPECT_EQ(merged.remoteUpdatedAtMs, 77);
  EXPECT_EQ(merged.lines.front().id, page.front().id);
}

// This device's files are named only by this device: a host line's
// `localFiles` never reach the store.
TEST_F(ChatTurnMergeTest, AHostLineNamesNoLocalFiles) {
  const Uuid id = Uuid::random();
  ChatLine line = turnLine("user", "Photo", 1000, 0);
  line.attachment = ChatAttachmentMeta{.kind = "photo", .names = {"p.heic"}};
  line.attachment->localFiles = std::vector<std::string>{"../../etc/passwd"};
  Access::mergeIncomingLines(*client, linesFor(id, {line}), id);
  EXPECT_EQ(sqlite(id,
                   "SELECT json_extract(more,'$.attachment.names[0]') || '|' || "
                   "IFNULL(json_extract(more,'$.attachment.localFiles'),'none') FROM line"),
            "p.heic|none");
}

// A peer's date past the 64-bit millisecond range goes through merge, fold
// and save, its sync time held at the range's end.
TEST_F(ChatTurnMergeTest, ALineDatedPastTheRangeIsMergedFoldedAndStored) {
  const CachedChatRoom held = runningRoom({});
  ChatLine far = runningTraceLine(0, 1);
  far.date = WallTime::fromUnixSeconds(1e300);
  Access::mergeIncomingLines(*client, linesFor(held.id, {turnLine("user", "Hi", 1000, 0), far}),
                             held.id);
  client->handlePacket(turnState(held.id, std::nullopt));
  const auto stored = store().loadRoom(held.id, kHost);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lastSyncedTimestampMs, std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(stored->lines.size(), 2u);
  EXPECT_EQ(stored->lines[1].turnTrace->turnStatus, ChatTraceStepStatus::completed);
}

// --- Streamed turns -----------------------------------------------------------------------

TEST_F(ChatTurnMergeTest, AnUnresolvableRoomChangesNothing) {
  client->handlePacket(deltaFor(std::nullopt, ChatStreamDeltaPayload::Target::reasoningText, "x"));
  ChatPacket trace{.kind = "traceUpdated"};
  trace.thread = "unknown";
  trace.turnTrace = runningTraceLine(0, 1).turnTrace;
  client->handlePacket(trace);
  EXPECT_TRUE(client->runningThreadIDs->empty());
  EXPECT_TRUE(client->roomSettings->empty());
  EXPECT_TRUE(Access::loadedRooms(*client).empty());
}

TEST_F(ChatTurnMergeTest, TheFirstTraceDeltaOfAnUncachedRoomMakesIt) {
  for (const auto& [text, title] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {" Fix the build ", "Fix the build"}, {std::nullopt, "Chat"}}) {
    SCOPED_TRACE(title);
    const Uuid id = Uuid::random();
    ChatPacket packet = deltaFor(id, ChatStreamDeltaPayload::Target::reasoningText, "Thinking");
    packet.text = text;
    client->handlePacket(packet);
    const CachedChatRoom& made = loaded(id);
    EXPECT_EQ(made.title, title);
    ASSERT_EQ(made.lines.size(), 1u);
    EXPECT_EQ(made.lines[0].id, ChatLine::stableID(kThread, kTurn, 0, "trace"));
    EXPECT_EQ(made.lines[0].turnSequence, 1);
    EXPECT_EQ(client->roomSettings->at(id).activeTurnID, kTurn);
    EXPECT_EQ(client->roomSettings->at(id).threadID, kThread);
    EXPECT_TRUE(client->runningThreadIDs->contains(kThread));
  }
}

// Streamed lines reach the store after the quiet period.
TEST_F(ChatTurnMergeTest, StreamedLinesAreSavedAfterTheQuietPeriod) {
  const Uuid id = Uuid::random();
  client->handlePacket(deltaFor(id, ChatStreamDeltaPayload::Target::finalMessage, "Hel"));
  client->handlePacket(deltaFor(id, ChatStreamDeltaPayload::Target::finalMessage, "lo"));
  EXPECT_FALSE(store().loadRoom(id, kHost));
  wait(0.3);
  const auto stored = store().loadRoom(id, kHost);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->lines.size(), 1u);
  EXPECT_EQ(stored->lines[0].text, "Hello");
  EXPECT_EQ(stored->lines[0].isStreaming, true);
}

// The selected room's window grows by two lines a packet, never past the
// room's lines.
TEST_F(ChatTurnMergeTest, TheSelectedWindowGrowsByTwo) {
  for (const auto& [count, limit] : std::vector<std::pair<int, int>>{{50, 22}, {21, 21}}) {
    SCOPED_TRACE(count);
    CachedChatRoom held = roomWith(numbered(count - 1));
    held.thread = kThread;
    held.lines.push_back(runningTraceLine(5000, 1));
    Access::enterRoom(*client, held);
    // The whole room in memory, twenty lines shown.
    Access::loadedRooms(*client)[held.id] = held;
    ASSERT_EQ(client->lines->size(), 20u);
    client->handlePacket(deltaFor(held.id, ChatStreamDeltaPayload::Target::reasoningText, "more"));
    EXPECT_EQ(loaded(held.id).lines.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(Access::visibleLimit(*client), limit);
    EXPECT_EQ(client->lines->size(), static_cast<std::size_t>(limit));
  }
}

// --- The end of a turn -------------------------------------------------------------------

TEST_F(ChatTurnMergeTest, AStartWithoutSettingsMarksTheThreadRunning) {
  const CachedChatRoom held = runningRoom({runningTraceLine(1000, 1)});
  client->runningThreadIDs.set({});
  client->handlePacket(turnState(held.id, "turn-8"));
  EXPECT_TRUE(client->runningThreadIDs->contains(kThread));
  EXPECT_EQ(client->roomSettings->at(held.id).activeTurnID, "turn-8");
  EXPECT_EQ(client->roomSettings->at(held.id).threadID, kThread);
  EXPECT_EQ(loaded(held.id).lines, held.lines);
}

TEST_F(ChatTurnMergeTest, AnEndStopsStreamingFinishesTracesFoldsAndSaves) {
  ChatLine answer = turnLine("assistant", "Done.", 1002, 2);
  answer.isStreaming = true;
  const CachedChatRoom held =
      runningRoom({turnLine("user", "Hi", 1000, 0), runningTraceLine(1001, 1), answer});
  client->roomSettings.modify(
      [&](auto& all) { all[held.id] = ChatThreadLiveSettings{.activeTurnID = kTurn}; });
  loop.setWallNow(WallTime::fromUnixSeconds(1'800'000'000));
  client->handlePacket(turnState(held.id, std::nullopt));
  EXPECT_FALSE(client->runningThreadIDs->contains(kThread));
  EXPECT_EQ(client->roomSettings->at(held.id).activeTurnID, std::nullopt);
  const auto stored = store().loadRoom(held.id, kHost);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->lines.size(), 3u);
  const ChatLine& trace = stored->lines[1];
  EXPECT_EQ(trace.id, held.lines[1].id);
  EXPECT_EQ(trace.turnTrace->turnStatus, ChatTraceStepStatus::completed);
  EXPECT_EQ(trace.turnTrace->completedAtMs, 1'800'000'000'000);
  EXPECT_EQ(stored->lines[2].isStreaming, false);
}

TEST_F(ChatTurnMergeTest, EndStatesNameHowRunningTracesEnd) {
  for (const auto& [text, state] : std::vector<std::pair<std::string, ChatTraceStepStatus>>{
           {"ERROR", ChatTraceStepStatus::failed},
           {"Cancelled", ChatTraceStepStatus::interrupted},
           {"CANCELED", ChatTraceStepStatus::interrupted},
           {"done", ChatTraceStepStatus::completed}}) {
    SCOPED_TRACE(text);
    const CachedChatRoom held = runningRoom({runningTraceLine(1001, 1)});
    client->handlePacket(turnState(held.id, "", text));
    EXPECT_EQ(loaded(held.id).lines[0].turnTrace->turnStatus, state);
  }
}

TEST_F(ChatTurnMergeTest, TheNoticeComesOnlyInTheBackgroundForAThreadSeenRunning) {
  client->onBackgroundCodexEvent = [this](const std::string& title, const std::string& body) {
    notices.emplace_back(title, body);
  };
  struct Case {
    std::string name;
    bool background;
    bool running;
    bool cached;
    std::optional<std::string> text;
    std::vector<std::pair<std::string, std::string>> notices;
  };
  const std::vector<Case> cases = {
      {"in the foreground", false, true, true, std::nullopt, {}},
      {"in the background", true, true, true, std::nullopt, {{"Room", "Reply ready"}}},
      {"failed", true, true, true, "failed", {{"Room", "Turn failed"}}},
      {"interrupted", true, true, true, "interrupted", {{"Room", "Turn interrupted"}}},
      {"an uncached room", true, true, false, std::nullopt, {{"Codex", "Reply ready"}}},
      {"a thread not seen running", true, false, true, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    Uuid id = Uuid::random();
    if (c.cached) id = runningRoom({}).id;
    client->runningThreadIDs.set(c.running ? std::set<std::string>{kThread}
                                           : std::set<std::string>{});
    // The foreground case comes first: the client stays in the background.
    if (c.background && !Access::isInBackground(*client)) client->background().didEnterBackground();
    client->handlePacket(turnState(id, std::nullopt, c.text));
    EXPECT_EQ(notices, c.notices);
  }
}

TEST_F(ChatTurnMergeTest, PacketSettingsAreStoredAsTheyCame) {
  ChatLine answer = turnLine("assistant", "Done.", 1002, 2);
  answer.isStreaming = true;
  const CachedChatRoom held = runningRoom({answer});
  ChatPacket packet = turnState(held.id, "turn-9");
  packet.threadSettings = ChatThreadLiveSettings{.model = "gpt", .activeTurnID = "turn-9"};
  client->handlePacket(packet);
  EXPECT_EQ(client->roomSettings->at(held.id), *packet.threadSettings);
  EXPECT_EQ(loaded(held.id).lines, held.lines);
  // An empty active turn counts as finished, whatever the packet's turn.
  packet.threadSettings->activeTurnID = "";
  client->handlePacket(packet);
  EXPECT_EQ(client->roomSettings->at(held.id), *packet.threadSettings);
  EXPECT_FALSE(client->runningThreadIDs->contains(kThread));
  EXPECT_EQ(loaded(held.id).lines[0].isStreaming, false);
}

TEST_F(ChatTurnMergeTest, NothingToEndSavesNothing) {
  const CachedChatRoom held = runningRoom({turnLine("user", "Hi", 1000, 0)});
  countRoomWrites(held.id);
  const auto before = std::filesystem::last_write_time(databaseOf(held.id));
  client->handlePacket(turnState(held.id, std::nullopt));
  EXPECT_EQ(roomWrites(held.id), 0);
  EXPECT_EQ(std::filesystem::last_write_time(databaseOf(held.id)), before);
}

}  // namespace
}  // namespace hx::test
