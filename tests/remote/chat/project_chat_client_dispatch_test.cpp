// The packet dispatcher: which kinds it takes, what presence, approvals, live
// turn traffic and room lines change, and what it answers.

#include <gmock/gmock.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatClientDispatcherTest : public ChatDispatchTest {
 protected:
  static ChatApproval approval(std::string title = "Run ls?") {
    return ChatApproval{.id = Uuid::random(), .title = std::move(title), .detail = "ls -la"};
  }
  static ChatPacket approvalRequest(const ChatApproval& a) {
    ChatPacket p = packet("approvalRequest");
    p.approval = a;
    return p;
  }
  static ChatLine userLine(std::string text, double date) {
    ChatLine line = chatLine("user", std::move(text), date);
    line.origin = MessageOrigin::client;
    return line;
  }
};

TEST_F(ChatClientDispatcherTest, KindsItDoesNotKnowAreIgnoredButStillCountAsSignsOfLife) {
  goOnline();
  savedRoom("/src/app", "T", {}, true);
  for (const std::string kind : {"Pong", "ping", "voiceConfig", "approvalrequest", ""}) {
    SCOPED_TRACE(kind);
    wait(3);
    const int before = changes;
    ChatPacket p = packet(kind);
    p.room = client->room.get();
    p.text = "ignored";
    client->handlePacket(p);
    EXPECT_EQ(Access::lastResponse(*client), loop.now());
    EXPECT_EQ(changes, before);
  }
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(ChatClientDispatcherTest, AckAndRejectionSettleEveryQueuedCopyOfTheirRequest) {
  const ChatPacket text = packet("text");
  const ChatPacket other = packet("text");
  struct Case {
    std::string kind;
    std::optional<std::string> text;
    std::optional<std::string> toast;
  };
  for (const Case& c :
       {Case{"ack", std::nullopt, std::nullopt}, Case{"rejected", std::nullopt, "Message failed."},
        Case{"rejected", "Too long.", "Too long."}}) {
    SCOPED_TRACE(c.kind + " " + c.text.value_or("-"));
    client->toast.set(std::nullopt);
    Access::outbox(*client).clear();
    for (const ChatPacket& p : {text, other, text}) Access::outbox(*client).add(p);
    ChatPacket answer{.kind = c.kind, .request = text.request};
    answer.text = c.text;
    client->handlePacket(answer);
    ASSERT_EQ(Access::outbox(*client).packets().size(), 1u);
    EXPECT_EQ(Access::outbox(*client).packets().front().request, other.request);
    EXPECT_EQ(client->toast.get(), c.toast);
  }
}

TEST_F(ChatClientDispatcherTest,
       ApprovalsAreCompletedFromTheIndexThenTheCatalogAndReplacedAtTheEnd) {
  const CachedRoomSummary summary = summarise("/src/app", "T1", "Fix the build");
  client->roomRegistry().index().catalogNodes = {CatalogProjectNode{
      .projectID = "/src/lib",
      .sessions = {CatalogSessionSummary{.threadID = "T2", .title = "From the catalog"}}}};

  // The thread from the packet, room, project and title from the summary.
  const ChatApproval first = approval();
  ChatPacket p = approvalRequest(first);
  p.thread = "T1";
  client->handlePacket(p);
  // A thread without a summary: the packet's project, the catalog's title.
  ChatApproval second = approval();
  second.threadID = "T2";
  p = approvalRequest(second);
  p.project = "/src/lib";
  client->handlePacket(p);

  ASSERT_EQ(client->approvals->size(), 2u);
  const ChatApproval& a = client->approvals->at(0);
  EXPECT_EQ(a.threadID, "T1");
  EXPECT_EQ(a.room, summary.id);
  EXPECT_EQ(a.projectID, "/src/app");
  EXPECT_EQ(a.threadTitle, "Fix the build");
  const ChatApproval& b = client->approvals->at(1);
  EXPECT_EQ(b.room, std::nullopt);
  EXPECT_EQ(b.projectID, "/src/lib");
  EXPECT_EQ(b.threadTitle, "From the catalog");

  // An update of the first replaces it at the end; in the background the
  // owner hears of it.
  std::vector<std::string> heard;
  client->onBackgroundCodexEvent = [&](const std::string& title, const std::string& detail) {
    heard.push_back(title + ": " + detail);
  };
  client->background().didEnterBackground();
  ChatApproval update = first;
  update.title = "Run ls now?";
  client->handlePacket(approvalRequest(update));
  ASSERT_EQ(client->approvals->size(), 2u);
  EXPECT_EQ(client->approvals->at(0).id, second.id);
  EXPECT_EQ(client->approvals->at(1).title, "Run ls now?");
  EXPECT_THAT(heard, ElementsAre("Run ls now?: ls -la"));

  ChatPacket closed{.kind = "approvalClosed", .request = second.id};
  client->handlePacket(closed);
  ASSERT_EQ(client->approvals->size(), 1u);
  EXPECT_EQ(client->approvals->front().id, first.id);
}

TEST_F(ChatClientDispatcherTest, QueueUpdatesNeedARoomAndEmptyItWithoutItems) {
  const CachedRoomSummary summary = summarise("/src/app", "T1");
  const ChatQueuedSubmissionItem item{.id = "q1", .clientMessageID = "c1", .text = "next"};
  ChatPacket update = packet("queueUpdated");
  update.thread = "T1";
  update.queueItems = std::vector{item};
  client->handlePacket(update);
  EXPECT_EQ(client->queuedItems->at(summary.id), std::vector{item});

  update.queueItems.reset();
  client->handlePacket(update);
  EXPECT_THAT(client->queuedItems->at(summary.id), IsEmpty());

  ChatPacket elsewhere = packet("queueUpdated");
  elsewhere.thread = "unknown";
  elsewhere.queueItems = std::vector{item};
  client->handlePacket(elsewhere);
  EXPECT_EQ(client->queuedItems->size(), 1u);
}

TEST_F(ChatClientDispatcherTest, SettingsMarkTheirThreadRunningFromTheFirstSourceThatNamesIt) {
  const CachedChatRoom loadedRoom = savedRoom("/src/app", "T-loaded");
  const CachedRoomSummary summarised = summarise("/src/app", "T-summary");
  struct Case {
    const char* name;
    Uuid room;
    std::optional<std::string> settingsThread;
    std::optional<std::string> packetThread;
    std::string running;
  };
  for (const Case& c : {Case{"settings", loadedRoom.id, "T-settings", "T-packet", "T-settings"},
                        Case{"packet", loadedRoom.id, std::nullopt, "T-packet", "T-packet"},
                        Case{"loaded room", loadedRoom.id, std::nullopt, std::nullopt, "T-loaded"},
                        Case{"summary", summarised.id, std::nullopt, std::nullopt, "T-summary"}}) {
    SCOPED_TRACE(c.name);
    ChatPacket p = packet("threadSettingsChanged");
    p.room = c.room;
    p.thread = c.packetThread;
    p.threadSettings = ChatThreadLiveSettings{.threadID = c.settingsThread, .model = "gpt"};
    p.threadSettings->activeTurnID = "turn-1";
    client->handlePacket(p);
    EXPECT_THAT(client->runningThreadIDs.get(), ElementsAre(c.running));
    EXPECT_EQ(client->roomSettings->at(c.room).model, "gpt");
    // An empty turn id ends the running mark.
    p.threadSettings->activeTurnID = "";
    client->handlePacket(p);
    EXPECT_THAT(client->runningThreadIDs.get(), IsEmpty());
  }
  ChatPacket unresolved = packet("threadSettingsChanged");
  unresolved.thread = "unknown";
  unresolved.threadSettings = ChatThreadLiveSettings{.activeTurnID = "turn-2"};
  client->handlePacket(unresolved);
  EXPECT_THAT(client->runningThreadIDs.get(), IsEmpty());
  EXPECT_EQ(client->roomSettings->size(), 2u);
}

TEST_F(ChatClientDispatcherTest, TurnChangesAreTakenOnlyWithTheirStableIDInTheirRoom) {
  const CachedChatRoom room = savedRoom("/src/app", "T1");
  const Uuid stable = ChatLine::stableID("T1", "turn-1", 0, "changes");
  struct Case {
    const char* name;
    Uuid lineID;
    std::optional<std::string> project;
    bool taken;
  };
  for (const Case& c : {Case{"another id", Uuid::random(), "/src/app", false},
                        Case{"another project", stable, "/src/other", false},
                        Case{"stable id", stable, "/src/app", true}}) {
    SCOPED_TRACE(c.name);
    ChatLine line = chatLine("changes", "2 files changed", 50, "turn-1");
    line.id = c.lineID;
    ChatPacket p = packet("turnChanges");
    p.room = room.id;
    p.project = c.project;
    p.thread = "T1";
    p.lines = std::vector{line};
    client->handlePacket(p);
    EXPECT_EQ(client->roomRegistry().room(room.id)->lines.size(), c.taken ? 1u : 0u);
  }
}

TEST_F(ChatClientDispatcherTest, PongAndThreadUpdatesForAnotherChatChangeNothing) {
  goOnline();
  const CachedChatRoom shown = savedRoom("/src/app", "T1", {chatLine("user", "hi", 1)}, true);
  client->window().registerHistoryView(Uuid::random());
  sent.clear();
  struct Case {
    const char* name;
    std::string kind;
    std::optional<Uuid> room;
    std::optional<std::string> thread;
    bool update = true;
  };
  client->supportsLiveStream.set(true);
  for (const Case& c :
       {Case{"pong for another room", "pong", Uuid::random(), std::nullopt},
        Case{"pong for another thread", "pong", std::nullopt, "T9"},
        Case{"pong without news while streaming live", "pong", shown.id, "T1", false},
        Case{"update of another room", "threadUpdated", Uuid::random(), "T1"},
        Case{"update of another thread", "threadUpdated", shown.id, "T9"}}) {
    SCOPED_TRACE(c.name);
    const int before = changes;
    ChatPacket p = packet(c.kind);
    p.room = c.room;
    p.thread = c.thread;
    p.project = "/src/app";
    p.hasThreadUpdate = c.update;
    client->handlePacket(p);
    EXPECT_EQ(changes, before);
  }
  // Without a chat selected a pong is nobody's.
  client->room.set(std::nullopt);
  const int before = changes;
  client->handlePacket(packet("pong"));
  EXPECT_EQ(changes, before);
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(ChatClientDispatcherTest, OpenedIsTakenForTheWaitingOpenOrTheCallOnly) {
  goOnline();
  // The room waiting for its answer holds the user's line of the new turn.
  const ChatLine asked = userLine("build it", 5);
  const CachedChatRoom waiting = savedRoom("/src/app", std::nullopt, {asked});
  const CachedChatRoom shown = savedRoom("/src/app", "T1", {}, true);
  Access::pending(*client) = Uuid::random();
  Access::switching(*client) = true;

  // Neither the open nor the call: nothing, even for the room on screen.
  ChatPacket stray{.kind = "opened", .request = Uuid::random()};
  stray.room = shown.id;
  stray.project = "/src/moved";
  client->handlePacket(stray);
  EXPECT_EQ(client->project.get(), "/src/app");
  EXPECT_EQ(client->roomRegistry().room(shown.id)->project, "/src/app");

  // The call's answer updates the room on screen without ending the switch.
  client->callID.set(Uuid::random());
  ChatPacket forCall{.kind = "opened", .request = Uuid::random()};
  forCall.call = client->callID.get();
  forCall.room = shown.id;
  forCall.project = "/src/moved";
  client->handlePacket(forCall);
  EXPECT_EQ(client->project.get(), "/src/moved");
  EXPECT_TRUE(Access::switching(*client));

  // The open's answer enters its room and binds the turn to the newest line.
  ChatPacket answer{.kind = "opened", .request = *Access::pending(*client)};
  answer.room = waiting.id;
  answer.thread = "T2";
  answer.turnID = "turn-7";
  client->handlePacket(answer);
  EXPECT_FALSE(Access::switching(*client));
  EXPECT_EQ(Access::pending(*client), std::nullopt);
  EXPECT_EQ(client->room.get(), waiting.id);
  EXPECT_EQ(client->thread.get(), "T2");
  const auto stored = store().loadRoom(waiting.id, kHost);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->thread, "T2");
  ASSERT_EQ(stored->lines.size(), 1u);
  EXPECT_EQ(stored->lines.front().codexTurnID, "turn-7");
  EXPECT_EQ(client->roomRegistry().index().selected, waiting.id);
  // The entered room's history is asked for.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "syncThread");
  EXPECT_EQ(sent[0].room, waiting.id);
  EXPECT_EQ(sent[0].thread, "T2");
}

TEST_F(ChatClientDispatcherTest, AThreadIsAcknowledgedAndItsRoomCreatedOrUpdated) {
  goOnline();
  const Uuid id = Uuid::random();
  ChatPacket announced = packet("thread");
  announced.room = id;
  announced.project = "/src/app";
  announced.thread = "T1";
  announced.text = "  Make the tests pass\n";
  announced.queueItems = std::vector{ChatQueuedSubmissionItem{.id = "q", .text = "later"}};
  client->handlePacket(announced);
  // The thread's history asked for; acknowledged once the pass is over.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "syncThread");
  EXPECT_EQ(sent[0].thread, "T1");
  loop.runUntilIdle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (ChatPacket{.kind = "lineAck", .request = announced.request}));
  auto stored = store().loadRoom(id, kHost);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Make the tests pass");
  EXPECT_EQ(stored->thread, "T1");
  EXPECT_EQ(client->queuedItems->at(id).size(), 1u);

  // Again for the selected room: a new thread, shown at once.
  Access::enterRoom(*client, *client->roomRegistry().room(id));
  ChatPacket moved = packet("thread");
  moved.room = id;
  moved.thread = "T2";
  client->handlePacket(moved);
  loop.runUntilIdle();
  EXPECT_EQ(client->thread.get(), "T2");
  EXPECT_EQ(store().loadRoom(id, kHost)->thread, "T2");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].thread, "T2");
  EXPECT_EQ(sent[3].kind, "lineAck");
}

// A "lines" packet merged into the shown room by id: what the window shows
// afterwards is the room's tail, and once the debounced save ran the store
// holds the same lines; a packet that changes nothing announces and writes
// nothing.
TEST_F(ChatClientDispatcherTest, LinesMergeIntoTheShownRoomByID) {
  struct Case {
    const char* name;
    // The packet's lines, made from the room's three lines.
    std::function<std::vector<ChatLine>(const std::vector<ChatLine>&)> incoming;
    std::vector<std::string> shown;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"a line replaced in place",
       [](const auto& held) {
         ChatLine answer = held[1];
         answer.text = "two, finished";
         return std::vector{answer};
       },
       {"one", "two, finished", "three"},
       true},
      {"a line added",
       [](const auto&) { return std::vector{chatLine("user", "four", 13)}; },
       {"one", "two", "three", "four"},
       true},
      {"an older page",
       [](const auto&) {
         return std::vector{chatLine("user", "older", 5), chatLine("assistant", "oldest?", 6)};
       },
       {"older", "oldest?", "one", "two", "three"},
       true},
      {"a duplicate",
       [](const auto& held) {
         return std::vector{held[0], held[2]};
       },
       {"one", "two", "three"},
       false},
  };
  goOnline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChatLine> held = {chatLine("user", "one", 10),
                                        chatLine("assistant", "two", 11, "T1", 1),
                                        chatLine("user", "three", 12)};
    const CachedChatRoom room = savedRoom("/src/app", "T1", held, true);
    countRoomWrites(room.id);
    changes = 0;
    ChatPacket incoming = packet("lines");
    incoming.room = room.id;
    incoming.thread = "T1";
    incoming.lines = c.incoming(held);
    client->handlePacket(incoming);

    EXPECT_THAT(texts(client->lines.get()), ::testing::ElementsAreArray(c.shown));
    EXPECT_EQ(client->lines.get(), loaded(room.id).lines);
    EXPECT_EQ(changes > 0, c.changes);
    wait(ChatRoomRegistry::kPersistDelay.count());
    EXPECT_EQ(roomWrites(room.id), c.changes ? 1 : 0);
    EXPECT_EQ(store().loadRoom(room.id, kHost)->lines, client->lines.get());
  }
}

TEST_F(ChatClientDispatcherTest, LinesAreAppendedThenAcknowledgedOnceAndAnEmptyListIsNot) {
  goOnline();
  const CachedChatRoom room = savedRoom("/src/app", "T1", {}, true);
  ChatPacket incoming = packet("lines");
  incoming.room = room.id;
  incoming.thread = "T1";
  incoming.lines = std::vector{chatLine("user", "one", 10), chatLine("assistant", "two", 11)};
  client->handlePacket(incoming);
  EXPECT_THAT(texts(client->lines.get()), ElementsAre("one", "two"));
  EXPECT_THAT(sent, IsEmpty()) << "acknowledged only once on disk";
  // The computer's lines reach the store with the debounced save.
  loop.advance(ChatRoomRegistry::kPersistDelay);
  EXPECT_EQ(storedLineCount(room.id), 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (ChatPacket{.kind = "lineAck", .request = incoming.request}));

  ChatPacket empty = packet("lines");
  empty.room = room.id;
  empty.lines = std::vector<ChatLine>{};
  client->handlePacket(empty);
  loop.runUntilIdle();
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ChatClientDispatcherTest, LinesAStoreFailedToWriteAreAcknowledgedWithTheWriteThatHoldsThem) {
  goOnline();
  const CachedChatRoom room = savedRoom("/src/app", "T1", {}, true);
  const auto linesPacket = [&](const std::string& text, double date) {
    ChatPacket p = packet("lines");
    p.room = room.id;
    p.thread = "T1";
    p.lines = std::vector{chatLine("assistant", text, date)};
    return p;
  };
  breakStore(room.id);
  const ChatPacket first = linesPacket("one", 10);
  client->handlePacket(first);
  loop.advance(ChatRoomRegistry::kPersistDelay);
  EXPECT_THAT(sent, IsEmpty());
  mendStore(room.id);
  const ChatPacket second = linesPacket("two", 11);
  client->handlePacket(second);
  EXPECT_THAT(sent, IsEmpty());
  loop.advance(ChatRoomRegistry::kPersistDelay);
  EXPECT_EQ(storedLineCount(room.id), 2);
  ASSERT_THAT(sentKinds(), ElementsAre("lineAck", "lineAck"));
  EXPECT_EQ(sent[0].request, first.request);
  EXPECT_EQ(sent[1].request, second.request);

  // Lines the room already holds leave nothing to write: acknowledged with
  // the pass that delivered them.
  sent.clear();
  client->handlePacket(second);
  loop.runUntilIdle();
  ASSERT_THAT(sentKinds(), ElementsAre("lineAck"));
}

// The packets of one pass of the loop are acknowledged after it, one
// "lineAck" each in the order they came, whatever their kind.
TEST_F(ChatClientDispatcherTest, AcknowledgementsFollowThePassOnePerPacketInOrder) {
  goOnline();
  const std::vector<ChatLine> held = {chatLine("assistant", "one", 10)};
  const CachedChatRoom room = savedRoom("/src/app", "T1", held, true);
  loop.advance(ChatRoomRegistry::kPersistDelay);
  sent.clear();
  const auto acknowledged = [&] {
    std::vector<ChatPacket> acks;
    std::ranges::copy_if(sent, std::back_inserter(acks),
                         [](const ChatPacket& p) { return p.kind == "lineAck"; });
    return acks;
  };
  std::vector<ChatPacket> delivered;
  for (int i = 0; i < 4; ++i) {
    ChatPacket p = packet(i % 2 == 0 ? "lines" : "thread");
    p.room = i % 2 == 0 ? room.id : Uuid::random();
    p.thread = i % 2 == 0 ? "T1" : "T" + std::to_string(i + 1);
    // Lines the room holds: nothing waits to be written.
    if (i % 2 == 0) p.lines = held;
    delivered.push_back(p);
    client->handlePacket(p);
  }
  EXPECT_THAT(acknowledged(), IsEmpty()) << "sent inside the pass";
  loop.runUntilIdle();
  std::vector<ChatPacket> expected;
  for (const ChatPacket& p : delivered) {
    expected.push_back(ChatPacket{.kind = "lineAck", .request = p.request});
  }
  EXPECT_EQ(acknowledged(), expected);

  // The next pass has its own; a channel gone before its end sends none.
  sent.clear();
  client->handlePacket(delivered[0]);
  loop.runUntilIdle();
  EXPECT_EQ(acknowledged(), std::vector{expected[0]});
  sent.clear();
  client->handlePacket(delivered[0]);
  client->ready.set(false);
  loop.runUntilIdle();
  EXPECT_THAT(acknowledged(), IsEmpty());
}

// The device killed right after a "lines" packet, its save still waiting:
// every line it acknowledged is in the store the next start reads.
TEST_F(ChatClientDispatcherTest, EveryAcknowledgedLineOutlivesTheDeviceKilledAfterAPacket) {
  goOnline();
  const CachedChatRoom room = savedRoom("/src/app", "T1", {}, true);
  std::vector<ChatPacket> packets;
  for (int i = 0; i < 3; ++i) {
    ChatPacket p = packet("lines");
    p.room = room.id;
    p.thread = "T1";
    p.lines = std::vector{chatLine("assistant", "answer " + std::to_string(i), 10 + i)};
    packets.push_back(p);
  }
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t device = ::fork();
  ASSERT_GE(device, 0);
  if (device == 0) {
    ::close(acks[0]);
    client->localSend = [fd = acks[1]](const ChatPacket& p) {
      if (p.kind != "lineAck") return;
      const std::string line = p.request.toString() + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    };
    // A quiet period after the second packet; the third is cut short.
    for (std::size_t i = 0; i < packets.size(); ++i) {
      client->handlePacket(packets[i]);
      loop.advance(i == 1 ? Seconds(0.3) : Seconds(0.1));
    }
    ::raise(SIGKILL);
    ::_exit(4);
  }
  ::close(acks[1]);
  std::string heard;
  char buffer[512];
  for (ssize_t got; (got = ::read(acks[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0) << std::strerror(errno);
    heard.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(acks[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(device, &status, 0), device);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  makeClient();
  client->useStorageHost(kHost);
  const auto stored = store().loadRoom(room.id, kHost);
  ASSERT_TRUE(stored);
  std::vector<std::string> acknowledged;
  for (std::size_t start = 0, end; (end = heard.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const auto request = Uuid::parse(heard.substr(start, end - start));
    ASSERT_TRUE(request) << heard;
    const auto sentPacket = std::ranges::find(packets, *request, &ChatPacket::request);
    ASSERT_NE(sentPacket, packets.end());
    const Uuid line = sentPacket->lines->front().id;
    EXPECT_TRUE(std::ranges::any_of(stored->lines, [&](const ChatLine& l) { return l.id == line; }))
        << sentPacket->lines->front().text << " was acknowledged but is not on disk";
    acknowledged.push_back(sentPacket->lines->front().text);
  }
  EXPECT_THAT(acknowledged, ElementsAre("answer 0", "answer 1"));
}

TEST_F(ChatClientDispatcherTest, WorkspacePartsAreDispatchedOnceWholeAndOnlyAsResults) {
  const ChatApproval a = approval();
  std::vector<ChatPacket> parts = fragments(approvalRequest(a), 3);
  ASSERT_EQ(parts.size(), 3u);
  client->handlePacket(parts[0]);
  client->handlePacket(parts[1]);
  EXPECT_THAT(client->approvals.get(), IsEmpty());
  client->handlePacket(parts[2]);
  ASSERT_EQ(client->approvals->size(), 1u);
  EXPECT_EQ(client->approvals->front().id, a.id);

  // A piece out of order drops what came before it.
  client->approvals.set({});
  parts = fragments(approvalRequest(approval()), 3);
  client->handlePacket(parts[0]);
  client->handlePacket(parts[2]);
  client->handlePacket(parts[1]);
  client->handlePacket(parts[2]);
  EXPECT_THAT(client->approvals.get(), IsEmpty());

  // A "workspacePart" inside one is never handed back.
  const std::vector<ChatPacket> inner = fragments(approvalRequest(approval()), 1);
  for (const ChatPacket& part : fragments(inner.front(), 2)) client->handlePacket(part);
  EXPECT_THAT(client->approvals.get(), IsEmpty());
}

}  // namespace
}  // namespace hx::test
