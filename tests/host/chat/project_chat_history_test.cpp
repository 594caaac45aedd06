// A device's history requests ("syncThread") against scripted snapshots from
// the recording broker, in virtual time: rooms and catalog, turn selection,
// lines and batches, the pacing by the device's channel, the answers without
// history, and the snapshot cache.

#include <fstream>

#include "core/codec/unicode_text.h"
#include "host/chat/thread_history_batches.h"
#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

using Snapshot = StudioCLIThreadSnapshot;

// Thread ids in the form Codex gives them: only those reach its database.
const std::string syncedThread = "0199a0c2-0000-7000-8000-00000000000a";
const std::string otherThread = "0199a0c2-0000-7000-8000-00000000000b";
constexpr std::int64_t syncedStamp = 1700000000000;

Snapshot::LineItem historyItem(std::string role, std::string text, std::int64_t sequence = 1) {
  Snapshot::LineItem item;
  item.role = std::move(role);
  item.text = std::move(text);
  item.sequence = sequence;
  item.timestampMs = 1700000000000 + sequence;
  return item;
}

// Turns "t1".."tn", each started at n*1000 and completed 500 later, with
// `lines` short lines; the last one unfinished when `lastOpen`.
Snapshot historyOfTurns(int turns, int lines = 1, bool lastOpen = false) {
  Snapshot snapshot;
  snapshot.title = "Thread title";
  for (int t = 1; t <= turns; ++t) {
    Snapshot::Turn turn;
    turn.id = "t" + std::to_string(t);
    turn.startedAtMs = t * 1000;
    turn.completedAtMs = t * 1000 + 500;
    turn.finishedStatus = "completed";
    for (int l = 1; l <= lines; ++l) turn.items.push_back(historyItem("assistant", "line " + std::to_string(l), l));
    snapshot.turns.push_back(std::move(turn));
  }
  if (lastOpen && !snapshot.turns.empty()) snapshot.turns.back().finishedStatus.reset();
  return snapshot;
}

class ThreadHistoryRequestTest : public ChatHostTest {
 protected:
  void SetUp() override {
    // The host's own history requests, not the recording workspace.
    workspace.reset();
    ChatHostTest::SetUp();
    app = catalogOf({"App"})[0];
  }

  ChatPacket syncRequest(const std::string& thread, std::optional<Uuid> room = std::nullopt) {
    ChatPacket p{.kind = "syncThread"};
    p.thread = thread;
    p.project = app;
    p.room = room;
    return p;
  }

  // Sends the request and collects what the device gets until the reply's
  // last packet (or an error) is in; its stamp is read off the loop.
  std::vector<ChatPacket> history(Device& d, const ChatPacket& request) {
    packetFrom(d, request);
    return awaitReply(d, request.request);
  }
  std::vector<ChatPacket> awaitReply(Device& d, const Uuid& request) {
    std::vector<ChatPacket> got;
    const auto finished = [&] {
      for (ChatPacket& p : packetsTo(d)) got.push_back(std::move(p));
      return std::ranges::any_of(got, [&](const ChatPacket& p) {
        return p.syncRequestID == request && (p.kind == "error" || p.hasMoreHistory == false);
      });
    };
    EXPECT_TRUE(loop.runUntil(finished, Seconds(20)));
    loop.runUntilIdle();
    for (ChatPacket& p : packetsTo(d)) got.push_back(std::move(p));
    return got;
  }
  static std::vector<ChatPacket> deltas(const std::vector<ChatPacket>& packets) {
    std::vector<ChatPacket> out;
    for (const auto& p : packets) {
      if (p.kind == "threadDelta") out.push_back(p);
    }
    return out;
  }
  // The turn ids of all delta lines, one per line.
  static std::vector<std::string> lineTurns(const std::vector<ChatPacket>& packets) {
    std::vector<std::string> out;
    for (const auto& p : deltas(packets)) {
      for (const auto& l : p.lines.value_or(std::vector<ChatLine>{})) out.push_back(l.codexTurnID.value_or("-"));
    }
    return out;
  }

  // A Codex state database holding the thread's update stamp.
  static bool hasSqlite() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }
  void writeStamp(const std::string& thread, std::int64_t ms) {
    std::filesystem::create_directories(temp.path() / "codex");
    const auto script = temp.path() / "state.sql";
    std::ofstream(script) << "CREATE TABLE IF NOT EXISTS threads(id TEXT PRIMARY KEY, updated_at INTEGER, "
                             "updated_at_ms INTEGER); INSERT OR REPLACE INTO threads VALUES('" +
                                 thread + "', " + std::to_string(ms / 1000) + ", " + std::to_string(ms) + ");";
    const std::string command = "sqlite3 " + shellQuoted((temp.path() / "codex" / "state_5.sqlite").string()) +
                                " < " + shellQuoted(script.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::size_t historyReads() const { return brokerCalls("readThreadHistory").size(); }

  std::string app;
};

// --- Batches ----------------------------------------------------------------------

TEST_F(ThreadHistoryRequestTest, SixtyLinesTravelAsTwentyFiveTwentyFiveAndTen) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  // Twenty turns of three lines: the newest 40 turns hold them all.
  Snapshot snapshot = historyOfTurns(20, 3, true);
  snapshot.updatedAtMs = 1234;
  snapshot.historyCursor = ChatHistoryCursor{.turn = "t1", .role = "user", .sequence = 0};
  broker->histories[syncedThread] = snapshot;
  ChatPacket request = syncRequest(syncedThread, room);
  request.pagedHistory = false;
  const auto got = deltas(history(d, request));

  ASSERT_EQ(got.size(), 3u);
  const std::size_t sizes[] = {25, 25, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const bool last = i == 2;
    EXPECT_EQ(got[i].lines->size(), sizes[i]);
    EXPECT_EQ(got[i].hasMoreHistory, !last);
    // Lines 25 and 50 belong to turns 9 and 17; the last batch names the
    // thread's last turn.
    EXPECT_EQ(got[i].lastTurnID, std::vector<std::string>({"t9", "t17", "t20"})[i]);
    EXPECT_EQ(got[i].remoteUpdatedAtMs, last ? std::optional<std::int64_t>(1234) : std::nullopt);
    EXPECT_EQ(got[i].needsTurnRefresh, last ? std::optional(true) : std::nullopt);
    EXPECT_EQ(got[i].historyCursor, last ? snapshot.historyCursor : std::nullopt);
    EXPECT_EQ(got[i].syncRequestID, request.request);
    EXPECT_EQ(got[i].pagedHistory, false);
    EXPECT_EQ(got[i].text, "Thread title");
    EXPECT_EQ(got[i].project, app);
    EXPECT_EQ(got[i].room, room);
    EXPECT_NE(got[i].request, request.request);
    EXPECT_FALSE(got[i].historyHeadID || got[i].hasThreadUpdate || got[i].supportsSyncTextParts);
  }
  EXPECT_NE(got[0].request, got[1].request);
  // Of the first line: the stable id, the item's time, the host as origin.
  const ChatLine& first = got[0].lines->front();
  EXPECT_EQ(first.id, snapshot.turns[0].items[0].stableID(syncedThread, "t1"));
  EXPECT_EQ(first.date, WallTime::fromUnixMilliseconds(1700000000001));
  EXPECT_EQ(first.origin, MessageOrigin::host);
  EXPECT_EQ(first.turnSequence, 1);
  EXPECT_EQ(first.codexTurnID, "t1");
}

TEST_F(ThreadHistoryRequestTest, LinesShareABatchWithinTheEstimate) {
  namespace Batches = chat::ThreadHistoryBatches;
  const auto lineOf = [](std::size_t bytes) { return ChatLine{.text = std::string(bytes, 'x')}; };
  ChatLine traced = lineOf(10);
  traced.turnTrace = ChatTurnTrace{.turnID = "t1"};
  const std::size_t traceBytes = traced.turnTrace->toJson().dump().size();
  struct Case {
    std::string name;
    std::vector<ChatLine> lines;
    std::vector<std::size_t> ends;
  };
  const std::vector<Case> cases = {
      {"two lines past 40000 together", {lineOf(20000), lineOf(19601)}, {1, 2}},
      {"two lines at 40000 exactly", {lineOf(19800), lineOf(19800)}, {2}},
      {"one line alone past the limit", {lineOf(50000), lineOf(1)}, {1, 2}},
      {"a trace counts its JSON", {lineOf(39590 - traceBytes), traced}, {2}},
      {"a trace one byte more", {lineOf(39591 - traceBytes), traced}, {1, 2}},
      {"no lines", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Batches::batchEnds(c.lines), c.ends) << c.name;
  }
}

TEST_F(ThreadHistoryRequestTest, ALongLineTravelsInPartsOrCut) {
  auto& d = online("Phone");
  Snapshot snapshot = historyOfTurns(1);
  // 30,000 characters of two bytes each.
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "é";
  snapshot.turns[0].items[0].text = text;
  broker->histories[syncedThread] = snapshot;

  // Without text parts: the first 8000 characters, in one packet.
  auto got = deltas(history(d, syncRequest(syncedThread)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lines->front().text, text.substr(0, 16000));

  // With them: 6000-scalar parts, each waiting for room on the channel.
  d.data->holdSentBytes = true;
  d.data->setBufferedAmount(1048576 - 1);
  loop.runUntilIdle();
  ChatPacket request = syncRequest(syncedThread);
  request.supportsSyncTextParts = true;
  packetFrom(d, request);
  std::vector<ChatPacket> parts;
  const auto collect = [&] {
    for (ChatPacket& p : packetsTo(d)) parts.push_back(std::move(p));
  };
  EXPECT_TRUE(loop.runUntil([&] {
    collect();
    return !parts.empty();
  }));
  for (std::size_t n = 1; n < 5; ++n) {
    SCOPED_TRACE(n);
    // The part sent filled the channel: the next one waits until it drains.
    pass(Seconds(1));
    collect();
    ASSERT_EQ(parts.size(), n);
    d.data->setBufferedAmount(1048576 - 1);
    pass(Seconds(0.05));
    collect();
    ASSERT_EQ(parts.size(), n + 1);
  }
  pass(Seconds(1));
  collect();
  ASSERT_EQ(parts.size(), 5u);
  std::string whole;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ASSERT_TRUE(parts[i].syncTextPart);
    EXPECT_EQ(parts[i].syncTextPart->byteOffset, static_cast<std::int64_t>(whole.size()));
    whole += parts[i].lines->front().text;
    EXPECT_EQ(parts[i].hasMoreHistory, i + 1 < parts.size());
  }
  EXPECT_EQ(whole, text);
}

TEST_F(ThreadHistoryRequestTest, ALargeBatchIsNotOvertakenByTheSmallOnesAfterIt) {
  auto& d = online("Phone");
  Snapshot snapshot = historyOfTurns(3);
  // A trace of about 60,000 bytes makes the first batch alone pass 49152.
  ChatTurnTrace trace{.turnID = "t1"};
  for (int i = 0; i < 60; ++i) trace.steps.push_back(ChatTraceStep{.title = std::string(1000, 's')});
  snapshot.turns[0].items[0].role = "trace";
  snapshot.turns[0].items[0].turnTrace = trace;
  broker->histories[syncedThread] = snapshot;
  const auto got = deltas(history(d, syncRequest(syncedThread)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GT(dumpJson(got[0].toJson()).size(), 60000u);
  EXPECT_EQ(lineTurns(got), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(got[1].hasMoreHistory, false);
}

// --- Turns and lines ----------------------------------------------------------------

TEST_F(ThreadHistoryRequestTest, TheRequestChoosesTheTurns) {
  auto& d = online("Phone");
  // Turn n starts at n*1000 and completes at n*1000+500.
  struct Case {
    std::string name;
    int turns;
    std::optional<std::string> afterTurnID;
    std::optional<std::int64_t> since;
    std::optional<bool> paged;
    std::vector<std::string> expected;
  };
  std::vector<std::string> newest40;
  for (int t = 6; t <= 45; ++t) newest40.push_back("t" + std::to_string(t));
  const std::vector<Case> cases = {
      {"after the third of five", 5, "t3", std::nullopt, std::nullopt, {"t3", "t4", "t5"}},
      {"after an unknown turn, since 0: the newest 40", 45, "t99", 0, std::nullopt, newest40},
      {"nothing given: the newest 40", 45, std::nullopt, std::nullopt, std::nullopt, newest40},
      {"since: started before, completed after", 5, std::nullopt, 4200, std::nullopt, {"t4", "t5"}},
      {"since: completed exactly at it is not sent", 5, std::nullopt, 4500, std::nullopt, {"t5"}},
      {"after an empty turn id: since rules", 5, "", 3600, std::nullopt, {"t4", "t5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->histories[syncedThread] = historyOfTurns(c.turns);
    ChatPacket request = syncRequest(syncedThread);
    request.afterTurnID = c.afterTurnID;
    request.sinceTimestampMs = c.since;
    request.pagedHistory = c.paged;
    EXPECT_EQ(lineTurns(history(d, request)), c.expected);
  }
}

TEST_F(ThreadHistoryRequestTest, APagedRequestIsServedFromTheWholeThread) {
  auto& d = online("Phone");
  broker->histories[syncedThread] = historyOfTurns(30);
  ChatPacket request = syncRequest(syncedThread, Uuid::random());
  request.pagedHistory = true;
  request.historyCursor = ChatHistoryCursor{.turn = "t25", .role = "assistant", .sequence = 1};
  const auto got = history(d, request);
  std::vector<std::string> expected;
  for (int t = 6; t <= 25; ++t) expected.push_back("t" + std::to_string(t));
  EXPECT_EQ(lineTurns(got), expected);
  const auto last = deltas(got).back();
  EXPECT_EQ(last.pagedHistory, true);
  EXPECT_EQ(last.historyCursor, (ChatHistoryCursor{.turn = "t5", .role = "assistant", .sequence = 1}));
  // A page is older history: no turn state follows.
  EXPECT_EQ(kinds(got), std::vector<std::string>{"threadDelta"});

  // A cursor the thread does not hold goes to Codex itself; without a tool
  // to read with, there is no history.
  codexCLI.reset();
  request = syncRequest(syncedThread);
  request.pagedHistory = true;
  request.historyCursor = ChatHistoryCursor{.turn = "gone", .role = "assistant", .sequence = 1};
  const auto failed = history(d, request);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].toJson(), (Json{{"kind", "error"},
                                      {"request", request.request.toString()},
                                      {"text", "Couldn't load history"},
                                      {"thread", syncedThread},
                                      {"syncRequestID", request.request.toString()}}));
}

TEST_F(ThreadHistoryRequestTest, WithoutASnapshotTheDeviceIsToldSo) {
  auto& d = online("Phone");
  codexCLI.reset();
  const Uuid room = Uuid::random();
  const ChatPacket request = syncRequest(syncedThread, room);
  const auto got = history(d, request);
  ASSERT_EQ(got.size(), 1u);
  const ChatPacket& empty = got[0];
  EXPECT_EQ(empty.kind, "threadDelta");
  EXPECT_EQ(empty.toJson(), (Json{{"kind", "threadDelta"},
                                  {"request", empty.request.toString()},
                                  {"room", room.toString()},
                                  {"project", app},
                                  {"lines", Json::array()},
                                  {"thread", syncedThread},
                                  {"hasMoreHistory", false},
                                  {"syncRequestID", request.request.toString()},
                                  {"needsTurnRefresh", true}}));
}

TEST_F(ThreadHistoryRequestTest, AThreadWithoutLinesGetsTheLastBatchAndTheTurnState) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  Snapshot snapshot = historyOfTurns(2, 0, true);
  broker->histories[syncedThread] = snapshot;
  broker->activeTurns[syncedThread] = ProjectChatBroker::ActiveTurnSnapshot{.turnID = "t2"};
  const auto got = history(d, syncRequest(syncedThread, room));
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"threadDelta", "turnStateChanged"}));
  EXPECT_EQ(got[0].lines, std::vector<ChatLine>{});
  EXPECT_EQ(got[0].lastTurnID, "t2");
  EXPECT_EQ(got[0].needsTurnRefresh, true);
  EXPECT_FALSE(got[0].remoteUpdatedAtMs);
  EXPECT_EQ(got[1].turnID, "t2");
}

// The turn state follows the history only to a device still in the room:
// one whose room went while Codex was read gets the history alone.
TEST_F(ThreadHistoryRequestTest, ADeviceThatLeftTheRoomDuringTheReadGetsNoTurnState) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  broker->histories[syncedThread] = historyOfTurns(2, 1, true);
  broker->activeTurns[syncedThread] = ProjectChatBroker::ActiveTurnSnapshot{.turnID = "t2"};
  broker->historyGate = Completion<void>();
  const Completion<void> gate = *broker->historyGate;
  const ChatPacket request = syncRequest(syncedThread, room);
  packetFrom(d, request);
  EXPECT_TRUE(loop.runUntil([&] { return historyReads() == 1; }));
  ChatPacket leave{.kind = "deleteThread"};
  leave.room = room;
  leave.project = app;
  packetFrom(d, leave);
  Completion<void>(gate).resolve();
  const auto got = awaitReply(d, request.request);
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"threadDeleted", "threadDelta"}));
}

TEST_F(ThreadHistoryRequestTest, LinesCarryTheirAttachments) {
  const Uuid room = Uuid::random();
  const Uuid otherRoom = Uuid::random();
  const ChatAttachmentMeta stored{.kind = "file", .names = {"report.pdf"}, .totalBytes = 42};
  const auto write = [&](const Uuid& id, const Uuid& entryRoom, const std::string& project,
                         const std::optional<std::string>& thread) {
    host->attachments().writeEntry(
        {.room = entryRoom, .project = project, .thread = thread, .metadata = stored, .caption = "Caption"}, id);
  };
  const Uuid sameThread = Uuid::random(), sameRoom = Uuid::random(), elsewhere = Uuid::random(),
             otherProject = Uuid::random(), missing = Uuid::random();
  write(sameThread, otherRoom, app, syncedThread);
  write(sameRoom, room, app, otherThread);
  write(elsewhere, otherRoom, app, otherThread);
  write(otherProject, room, "other", syncedThread);
  struct Case {
    std::string name;
    Uuid entry;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the thread's entry", sameThread, true},
      {"the room's entry", sameRoom, true},
      {"another thread and room", elsewhere, false},
      {"another project", otherProject, false},
      {"no entry", missing, false},
  };
  auto& d = online("Phone");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snapshot = historyOfTurns(1);
    snapshot.turns[0].items[0].clientID = c.entry;
    snapshot.turns[0].items[0].imageNames = {"a.png", "b.png"};
    broker->histories[syncedThread] = snapshot;
    const auto got = deltas(history(d, syncRequest(syncedThread, room)));
    ASSERT_EQ(got.size(), 1u);
    const ChatLine& line = got[0].lines->front();
    EXPECT_EQ(line.id, c.entry);
    if (c.accepted) {
      EXPECT_EQ(line.text, "Caption");
      EXPECT_EQ(line.attachment, stored);
    } else {
      EXPECT_EQ(line.text, "line 1");
      EXPECT_EQ(line.attachment, (ChatAttachmentMeta{.kind = "photo", .names = {"a.png", "b.png"}}));
    }
  }
}

// --- Rooms, catalog and channels ---------------------------------------------------------

TEST_F(ThreadHistoryRequestTest, ARequestJoinsOrMakesTheRoom) {
  auto& d = online("Phone");
  broker->histories[syncedThread] = historyOfTurns(1);
  const Uuid unbound = Uuid::random(), boundElsewhere = Uuid::random(), fresh = Uuid::random();
  host->joinOrCreateRoom(unbound, app, std::nullopt, "someone", std::string("Room"));
  host->joinOrCreateRoom(boundElsewhere, app, otherThread, "someone", std::string("Other"));

  // Without a project the room's own is used.
  ChatPacket request = syncRequest(syncedThread, unbound);
  request.project.reset();
  history(d, request);
  EXPECT_EQ(host->rooms().at(unbound).thread, syncedThread);
  EXPECT_TRUE(host->rooms().at(unbound).members.contains(d.id));
  // The room took the thread's title as its name.
  EXPECT_EQ(host->rooms().at(unbound).name, "Thread title");

  history(d, syncRequest(syncedThread, boundElsewhere));
  EXPECT_EQ(host->rooms().at(boundElsewhere).thread, otherThread);
  EXPECT_FALSE(host->rooms().at(boundElsewhere).members.contains(d.id));

  history(d, syncRequest(syncedThread, fresh));
  EXPECT_EQ(host->rooms().at(fresh).thread, syncedThread);
  EXPECT_EQ(host->rooms().at(fresh).members, std::set<std::string>{d.id});

  // An empty thread: nothing at all.
  const auto before = host->rooms();
  packetFrom(d, syncRequest("", Uuid::random()));
  EXPECT_EQ(host->rooms(), before);
  EXPECT_TRUE(packetsTo(d).empty());
}

TEST_F(ThreadHistoryRequestTest, ALongTitleNamesTheRoomByItsFirstSixtyCharacters) {
  auto& d = online("Phone");
  Snapshot snapshot = historyOfTurns(30);
  snapshot.title = std::string(80, 'T');
  broker->histories[syncedThread] = snapshot;
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, syncedThread, d.id, std::string("Old name"));
  const auto got = deltas(history(d, syncRequest(syncedThread, room)));
  EXPECT_EQ(host->rooms().at(room).name, std::string(60, 'T'));
  ASSERT_EQ(got.size(), 2u);
  for (const auto& p : got) EXPECT_EQ(p.text, std::string(80, 'T'));
}

TEST_F(ThreadHistoryRequestTest, AReconnectBetweenBatchesStopsTheRest) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  broker->histories[syncedThread] = historyOfTurns(60);
  broker->activeTurns[syncedThread] = ProjectChatBroker::ActiveTurnSnapshot{.turnID = "t60"};
  // The first batch fills the channel.
  d.data->holdSentBytes = true;
  d.data->setBufferedAmount(1048576 - 100);
  loop.runUntilIdle();
  packetFrom(d, syncRequest(syncedThread, room));
  std::vector<ChatPacket> got;
  EXPECT_TRUE(loop.runUntil([&] {
    for (ChatPacket& p : packetsTo(d)) got.push_back(std::move(p));
    return !got.empty();
  }));
  const auto old = d.data;
  const std::size_t framesBefore = old->sent.size();
  offer(d);
  open(d);
  old->setBufferedAmount(0);
  pass(Seconds(11));
  EXPECT_EQ(kinds(got), std::vector<std::string>{"threadDelta"});
  EXPECT_EQ(got[0].hasMoreHistory, true);
  // Neither the rest nor the turn state, on the old channel or the new one.
  EXPECT_EQ(old->sent.size(), framesBefore);
  EXPECT_TRUE(packetsTo(d).empty());
}

TEST_F(ThreadHistoryRequestTest, AChannelReplacedDuringTheReadGetsNothing) {
  auto& d = online("Phone");
  broker->histories[syncedThread] = historyOfTurns(3);
  broker->historyGate = Completion<void>();
  const Completion<void> gate = *broker->historyGate;
  packetFrom(d, syncRequest(syncedThread, Uuid::random()));
  EXPECT_TRUE(loop.runUntil([&] { return historyReads() == 1; }));
  const auto old = d.data;
  const std::size_t oldFrames = old->sent.size();
  offer(d);
  open(d);
  Completion<void>(gate).resolve();
  pass(Seconds(1));
  EXPECT_EQ(old->sent.size(), oldFrames);
  EXPECT_TRUE(packetsTo(d).empty());
}

// --- The snapshot cache ---------------------------------------------------------------

TEST_F(ThreadHistoryRequestTest, ARepeatWithinThirtySecondsIsServedFromTheCache) {
  if (!hasSqlite()) GTEST_SKIP() << "needs the sqlite3 program";
  writeStamp(syncedThread, syncedStamp);
  auto& d = online("Phone");
  broker->histories[syncedThread] = historyOfTurns(2);
  history(d, syncRequest(syncedThread));
  history(d, syncRequest(syncedThread));
  EXPECT_EQ(historyReads(), 1u);

  // A step of the calendar clock changes nothing: age is counted on the
  // monotonic clock.
  loop.setWallNow(WallTime::fromUnixSeconds(4e9));
  history(d, syncRequest(syncedThread));
  EXPECT_EQ(historyReads(), 1u);
  loop.setWallNow(ManualEventLoop::kWallStart);
  pass(Seconds(29));
  history(d, syncRequest(syncedThread));
  EXPECT_EQ(historyReads(), 1u);

  // Thirty seconds after it was read, the entry goes and Codex is read again.
  pass(Seconds(1));
  EXPECT_FALSE(host->cachedThreadSnapshot(syncedThread, false, syncedStamp));
  EXPECT_TRUE(host->threadSnapshotCache().empty());
  history(d, syncRequest(syncedThread));
  EXPECT_EQ(historyReads(), 2u);

  // A new stamp in Codex's database: read again, the entry stays until then.
  writeStamp(syncedThread, syncedStamp + 1);
  history(d, syncRequest(syncedThread));
  EXPECT_EQ(historyReads(), 3u);
}

TEST_F(ThreadHistoryRequestTest, TheCacheKeepsItsRules) {
  const Snapshot snapshot = historyOfTurns(1);
  struct Case {
    std::string name;
    std::optional<std::int64_t> stored;
    std::optional<std::int64_t> asked;
    bool changesStored;
    bool changesAsked;
    bool running;
    bool served;
  };
  const std::vector<Case> cases = {
      {"equal stamps", 5, 5, false, false, false, true},
      {"different stamps", 5, 6, false, false, false, false},
      {"no stamp asked", 5, std::nullopt, false, false, false, false},
      {"stored without a stamp", std::nullopt, 5, false, false, false, false},
      {"neither has a stamp", std::nullopt, std::nullopt, false, false, false, false},
      {"workspace and plain devices apart", 5, 5, true, false, false, false},
      {"a running thread", 5, 5, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->running.clear();
    if (c.running) broker->running.insert(syncedThread);
    host->invalidateThreadSnapshots(syncedThread);
    host->storeThreadSnapshot(snapshot, syncedThread, c.changesStored, c.stored);
    EXPECT_EQ(host->threadSnapshotCache().size(), c.running ? 0u : 1u);
    EXPECT_EQ(host->cachedThreadSnapshot(syncedThread, c.changesAsked, c.asked).has_value(), c.served);
  }
}

TEST_F(ThreadHistoryRequestTest, TheNinthThreadEvictsTheEarliest) {
  for (int i = 0; i < 9; ++i) {
    host->storeThreadSnapshot(historyOfTurns(1), "thread-" + std::to_string(i), false, 1);
    pass(Seconds(1));
  }
  // Storing again renews an entry's age.
  host->storeThreadSnapshot(historyOfTurns(1), "thread-1", false, 1);
  host->storeThreadSnapshot(historyOfTurns(1), "thread-9", true, 1);
  std::set<std::string> kept;
  for (const auto& [key, entry] : host->threadSnapshotCache()) kept.insert(key.threadID);
  EXPECT_EQ(host->threadSnapshotCache().size(), 8u);
  EXPECT_FALSE(kept.contains("thread-0"));
  EXPECT_FALSE(kept.contains("thread-2"));
  EXPECT_TRUE(kept.contains("thread-1"));
}

TEST_F(ThreadHistoryRequestTest, ARunningThreadIsReadEveryTime) {
  if (!hasSqlite()) GTEST_SKIP() << "needs the sqlite3 program";
  writeStamp(syncedThread, syncedStamp);
  auto& d = online("Phone");
  broker->running.insert(syncedThread);
  broker->histories[syncedThread] = historyOfTurns(2, 1, true);
  history(d, syncRequest(syncedThread));
  history(d, syncRequest(syncedThread));
  EXPECT_EQ(historyReads(), 2u);
  EXPECT_TRUE(host->threadSnapshotCache().empty());
}

TEST_F(ThreadHistoryRequestTest, AWorkspaceDeviceReadsWithChanges) {
  if (!hasSqlite()) GTEST_SKIP() << "needs the sqlite3 program";
  writeStamp(syncedThread, syncedStamp);
  auto& plain = online("Phone");
  auto& workspaceDevice = online("Pad");
  ProjectChatHostTestAccess::workspaceDevices(*host).insert(workspaceDevice.id);
  broker->histories[syncedThread] = historyOfTurns(1);
  history(plain, syncRequest(syncedThread));
  history(workspaceDevice, syncRequest(syncedThread));
  EXPECT_EQ(brokerCalls("readThreadHistory"),
            (std::vector<std::string>{"readThreadHistory " + syncedThread, "readThreadHistory " + syncedThread + " changes"}));
  EXPECT_EQ(host->threadSnapshotCache().size(), 2u);
}

}  // namespace
}  // namespace hx::test
