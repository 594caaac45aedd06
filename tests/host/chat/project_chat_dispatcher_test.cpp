// The chat host's packet dispatcher: which kinds go where, the replies it
// gives itself ("pong", "ack", "shellClosed"), and the checks that drop a
// packet without a word.

#include <cstdlib>
#include <fstream>

#include "core/chat/chat_packet_kinds.h"
#include "host/codex/rpc/studio_errors.h"
#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

class ChatDispatcherTest : public ChatHostTest {
 protected:
  void SetUp() override {
    ChatHostTest::SetUp();
    app = catalogOf({"app"})[0];
  }

  static ChatPacket text(const Uuid& room, const std::optional<std::string>& project, std::string body) {
    ChatPacket p{.kind = "text"};
    p.room = room;
    p.project = project;
    p.text = std::move(body);
    return p;
  }
  // The packets of one kind among `packets`.
  static std::vector<ChatPacket> only(const std::vector<ChatPacket>& packets, const std::string& kind) {
    std::vector<ChatPacket> out;
    for (const auto& p : packets) {
      if (p.kind == kind) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> submits() const { return brokerCalls("submit "); }

  std::string app;
};

// --- Routing --------------------------------------------------------------------------

TEST_F(ChatDispatcherTest, KindsReachTheirOwnersByExactName) {
  auto& d = online("Phone");
  struct Case {
    std::string kind;
    std::string workspaceCall;  // empty: none
    std::string voicePacket;    // empty: none
  };
  const std::vector<Case> cases = {
      {"syncCatalog", "syncCatalog " + d.id, ""},
      {"syncThread", "syncThread " + d.id, ""},
      {"renameThread", "renameThread " + d.id, ""},
      {"deleteThread", "deleteThread deleteThread " + d.id, ""},
      {"archiveThread", "deleteThread archiveThread " + d.id, ""},
      {"archivedThreadsList", "archivedThreadsList " + d.id, ""},
      {"unarchiveThread", "unarchiveThread " + d.id, ""},
      {"modelConfigRead", "modelConfig modelConfigRead " + d.id, ""},
      {"modelConfigSet", "modelConfig modelConfigSet " + d.id, ""},
      {"gitOperation", "gitOperation " + d.id, ""},
      {"shellOpen", "shellOpen " + d.id + " - -", ""},
      {"shellExec", "shellExec " + d.id + " ", ""},
      {"dial", "", "dial " + d.id},
      {"offer", "", "offer " + d.id},
      {"voiceICE", "", "voiceICE " + d.id},
      {"connected", "", "connected " + d.id},
      {"callStatus", "", "callStatus " + d.id},
      {"end", "", "end " + d.id},
      {"Text", "", ""},
      {"PING", "", ""},
      {"nonsense", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    workspace->calls.clear();
    voice->packets.clear();
    packetFrom(d, ChatPacket{.kind = c.kind});
    EXPECT_EQ(workspace->calls,
              c.workspaceCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.workspaceCall});
    EXPECT_EQ(voice->packets,
              c.voicePacket.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.voicePacket});
    EXPECT_TRUE(packetsTo(d).empty());
  }
}

TEST(ChatDispatcherTable, RoutesEveryKindAClientSendsAndNoOther) {
  const std::set<std::string_view> clientKinds(chat_kind::fromClient.begin(), chat_kind::fromClient.end());
  EXPECT_EQ(ProjectChatHostTestAccess::dispatchedKinds(), clientKinds);
}

TEST_F(ChatDispatcherTest, ThreadsOnlyForACatalogProject) {
  auto& d = online("Phone");
  ChatPacket p{.kind = "threads"};
  packetFrom(d, p);
  p.project = "unknown";
  packetFrom(d, p);
  EXPECT_TRUE(workspace->calls.empty());
  p.project = app;
  packetFrom(d, p);
  EXPECT_EQ(workspace->calls, std::vector<std::string>{"listProjectThreads app " + d.id});
}

// --- ping -----------------------------------------------------------------------------

TEST_F(ChatDispatcherTest, PingReportsWhetherCodexHasANewerThread) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the sqlite3 program";
  const std::string known = "0199a0c2-0000-7000-8000-000000000001";
  const std::string unknown = "0199a0c2-0000-7000-8000-000000000002";
  std::filesystem::create_directories(temp.path() / "codex");
  const auto script = temp.path() / "state.sql";
  std::ofstream(script) << "CREATE TABLE threads(id TEXT PRIMARY KEY, updated_at INTEGER, updated_at_ms INTEGER);"
                           "INSERT INTO threads VALUES('" +
                               known + "', 1700000000, 1700000000000);";
  const std::string command = "sqlite3 " + shellQuoted((temp.path() / "codex" / "state_5.sqlite").string()) + " < " +
                              shellQuoted(script.string());
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto& d = online("Phone");
  struct Case {
    std::string name;
    std::optional<std::string> thread;
    std::optional<std::int64_t> remote;
    std::optional<std::int64_t> reported;
    std::optional<bool> hasUpdate;
  };
  const std::vector<Case> cases = {
      {"older on the phone", known, 1699999999999, 1700000000000, true},
      {"no time on the phone", known, std::nullopt, 1700000000000, true},
      {"equal", known, 1700000000000, 1700000000000, std::nullopt},
      {"newer on the phone", known, 1700000000001, 1700000000000, std::nullopt},
      {"unknown thread", unknown, 1, std::nullopt, std::nullopt},
      {"a thread id that is no id, never reaching SQL as text", "x' OR '1'='1", 1, std::nullopt, std::nullopt},
      {"empty thread", "", 1, std::nullopt, std::nullopt},
      {"no thread", std::nullopt, 1, std::nullopt, std::nullopt},
  };
  const Uuid room = Uuid::random();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatPacket ping{.kind = "ping"};
    ping.room = room;
    ping.thread = c.thread;
    ping.remoteUpdatedAtMs = c.remote;
    packetFrom(d, ping);
    const auto got = packetsTo(d);
    ASSERT_EQ(kinds(got), std::vector<std::string>{"pong"});
    EXPECT_NE(got[0].request, ping.request);
    EXPECT_EQ(got[0].room, room);
    EXPECT_EQ(got[0].thread, c.thread);
    EXPECT_EQ(got[0].remoteUpdatedAtMs, c.reported);
    EXPECT_EQ(got[0].hasThreadUpdate, c.hasUpdate);
  }
}

// --- Shells and queues ------------------------------------------------------------

TEST_F(ChatDispatcherTest, ShellCloseAnswersOnlyForAWindowAndDropsItsQueuedOutput) {
  auto& d = online("Phone");
  const Uuid window = Uuid::random();
  const Uuid other = Uuid::random();
  for (const auto& w : {std::optional<Uuid>(window), std::optional<Uuid>(other), std::optional<Uuid>()}) {
    ChatPacket output{.kind = "shellOutput"};
    output.terminalID = w;
    host->deliverReliably(output, d.id);
  }
  packetsTo(d);

  packetFrom(d, ChatPacket{.kind = "shellClose"});
  EXPECT_TRUE(packetsTo(d).empty());
  EXPECT_EQ(host->pendingDeliveries().at(d.id).size(), 3u);

  ChatPacket close{.kind = "shellClose"};
  close.terminalID = window;
  packetFrom(d, close);
  const auto got = packetsTo(d);
  ASSERT_EQ(kinds(got), std::vector<std::string>{"shellClosed"});
  EXPECT_EQ(got[0].terminalID, window);
  EXPECT_NE(got[0].request, close.request);
  EXPECT_EQ(host->pendingDeliveries().at(d.id).size(), 2u);

  // Closing a window with nothing queued keeps the device's (empty) entry.
  close.terminalID = other;
  packetFrom(d, close);
  packetFrom(d, ChatPacket::lineAck(host->pendingDeliveries().at(d.id).front()));
  EXPECT_FALSE(host->pendingDeliveries().contains(d.id));
}

TEST_F(ChatDispatcherTest, ShellResetReopensWithoutAFolderWhenNoShellRuns) {
  auto& d = online("Phone");
  const Uuid window = Uuid::random();
  ChatPacket reset{.kind = "shellReset"};
  reset.terminalID = window;
  packetFrom(d, reset);
  EXPECT_EQ(workspace->calls, std::vector<std::string>{"shellOpen " + d.id + " " + window.toString() + " -"});
}

TEST_F(ChatDispatcherTest, CatalogPrunesWindowsTheDeviceNoLongerShows) {
  auto& d = online("Phone");
  const Uuid kept = Uuid::random();
  const Uuid gone = Uuid::random();
  for (const auto& w : {std::optional<Uuid>(kept), std::optional<Uuid>(gone), std::optional<Uuid>()}) {
    ChatPacket output{.kind = "shellOutput"};
    output.terminalID = w;
    host->deliverReliably(output, d.id);
  }
  ChatPacket catalog{.kind = "catalog"};
  packetFrom(d, catalog);
  EXPECT_EQ(host->pendingDeliveries().at(d.id).size(), 3u);  // no list: nothing dropped

  catalog.terminalIDs = std::vector<Uuid>{kept};
  catalog.workspaceTools = true;
  packetFrom(d, catalog);
  std::vector<std::optional<Uuid>> left;
  for (const auto& p : host->pendingDeliveries().at(d.id)) left.push_back(p.terminalID);
  EXPECT_EQ(left, (std::vector<std::optional<Uuid>>{kept, std::nullopt}));
  EXPECT_EQ(workspace->calls,
            (std::vector<std::string>{"sendCatalog " + d.id, "sendCatalog " + d.id, "addWorkspaceDevice " + d.id}));

  catalog.terminalIDs = std::vector<Uuid>{};
  packetFrom(d, catalog);
  EXPECT_EQ(host->pendingDeliveries().at(d.id).size(), 1u);
}

// --- text -----------------------------------------------------------------------------

TEST_F(ChatDispatcherTest, TextTwiceIsTakenOnceAndAcknowledgedTwice) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, other.id, std::nullopt);
  const ChatPacket message = text(room, app, "hello");
  packetFrom(d, message);
  auto got = packetsTo(d);
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"ack", "thread"}));
  EXPECT_EQ(got[0].request, message.request);
  EXPECT_FALSE(got[0].room);
  const auto toOther = packetsTo(other);
  EXPECT_EQ(lineTexts(toOther), std::vector<std::string>{"user: hello"});
  EXPECT_EQ(toOther[0].lines->front().id, message.request);
  EXPECT_EQ(submits().size(), 1u);

  packetFrom(d, message);
  got = packetsTo(d);
  ASSERT_EQ(kinds(got), std::vector<std::string>{"ack"});
  EXPECT_EQ(got[0].request, message.request);
  EXPECT_TRUE(packetsTo(other).empty());
  EXPECT_EQ(submits().size(), 1u);
}

TEST_F(ChatDispatcherTest, TextChecksDropWithoutAck) {
  auto& d = online("Phone");
  struct Case {
    std::string name;
    std::optional<std::string> body;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"16,000 bytes", std::string(16000, 'a'), true},
      {"16,001 bytes", std::string(16001, 'a'), false},
      {"16,000 bytes of two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 8000; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      {"one byte over in the last character", std::string(15999, 'a') + "\xC3\xA9", false},
      {"empty", std::string(), false},
      {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->calls.clear();
    ChatPacket p = text(Uuid::random(), app, "");
    p.text = c.body;
    packetFrom(d, p);
    EXPECT_EQ(only(packetsTo(d), "ack").size(), c.taken ? 1u : 0u);
    EXPECT_EQ(submits().size(), c.taken ? 1u : 0u);
    // The device joined the room whatever the text.
    EXPECT_TRUE(host->rooms().at(*p.room).members.contains(d.id));
  }
  packetFrom(d, ChatPacket{.kind = "text", .text = std::string("no room")});
  EXPECT_TRUE(packetsTo(d).empty());
}

TEST_F(ChatDispatcherTest, TextRefusedWhileItsProjectIsMissingIsTakenWhenResent) {
  auto& d = online("Phone");
  const std::string later = ProjectChatHost::projectID(project("later").directory);
  const ChatPacket message = text(Uuid::random(), later, "hello");
  packetFrom(d, message);
  EXPECT_TRUE(packetsTo(d).empty());

  catalogOf({"app", "later"});
  packetFrom(d, message);
  EXPECT_EQ(only(packetsTo(d), "ack").size(), 1u);
  EXPECT_EQ(submits().size(), 1u);
}

TEST_F(ChatDispatcherTest, SlashProjectShowsTheCatalogInsteadOfATurn) {
  auto& d = online("Phone");
  struct Case {
    std::string body;
    bool showsCatalog;
  };
  for (const Case& c : std::vector<Case>{{"/project", true},
                                         {"  /project other words", true},
                                         {"\n/project\n", true},
                                         {"/Project", false},
                                         {"/projects", false}}) {
    SCOPED_TRACE(c.body);
    workspace->calls.clear();
    broker->calls.clear();
    packetFrom(d, text(Uuid::random(), app, c.body));
    EXPECT_EQ(workspace->calls,
              c.showsCatalog ? std::vector<std::string>{"sendCatalog " + d.id} : std::vector<std::string>{});
    EXPECT_EQ(submits().size(), c.showsCatalog ? 0u : 1u);
  }
}

TEST_F(ChatDispatcherTest, TextDuringACallGoesToTheCallOrShowsItIsConnecting) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, other.id, std::nullopt);
  const ChatCall call{.id = Uuid::random(), .room = room, .origin = d.id, .phone = d.id};
  voice->table.push_back(call);

  packetFrom(d, text(room, app, "not yet"));
  EXPECT_EQ(lineTexts(packetsTo(d)), std::vector<std::string>{"system: Call is connecting."});
  EXPECT_EQ(lineTexts(packetsTo(other)), (std::vector<std::string>{"user: not yet", "system: Call is connecting."}));

  voice->takesText.insert(call.id);
  packetFrom(d, text(room, app, "now"));
  EXPECT_EQ(kinds(packetsTo(d)), std::vector<std::string>{"ack"});
  EXPECT_EQ(lineTexts(packetsTo(other)), std::vector<std::string>{"user: now"});
  EXPECT_EQ(voice->texts, (std::vector<std::string>{"not yet", "now"}));
  EXPECT_TRUE(submits().empty());
}

// --- steerTurn, interruptTurn, queueAction -----------------------------------------

TEST_F(ChatDispatcherTest, SteerCarriesTheClientMessageIDAndStartsATurnWithoutAThread) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  const Uuid bound = Uuid::random();
  host->joinOrCreateRoom(bound, app, "thread-1", other.id, std::nullopt);
  const Uuid clientID = Uuid::random();
  ChatPacket steer{.kind = "steerTurn"};
  steer.room = bound;
  steer.project = app;
  steer.text = "also this";
  steer.turnID = "turn-1";
  steer.clientMessageID = clientID;
  packetFrom(d, steer);
  const auto got = packetsTo(d);
  ASSERT_EQ(kinds(got), std::vector<std::string>{"ack"});
  EXPECT_EQ(got[0].request, clientID);
  EXPECT_EQ(got[0].room, bound);
  const auto toOther = packetsTo(other);
  ASSERT_EQ(lineTexts(toOther), std::vector<std::string>{"user: also this"});
  EXPECT_EQ(toOther[0].lines->front().id, clientID);
  EXPECT_EQ(toOther[0].lines->front().codexTurnID, "turn-1");
  EXPECT_EQ(broker->calls.back(), "sendMessage thread-1 turn-1 also this " + clientID.toString());

  // Without clientMessageID the request is the steer's id; without a thread
  // it is the room's first message.
  steer.room = Uuid::random();
  steer.clientMessageID.reset();
  packetFrom(d, steer);
  EXPECT_EQ(packetsTo(d)[0].request, steer.request);
  EXPECT_EQ(submits(), std::vector<std::string>{"submit - " + steer.request.toString()});
}

TEST_F(ChatDispatcherTest, InterruptAndQueueActionNeedARoomAndAThread) {
  auto& d = online("Phone");
  const Uuid bound = Uuid::random();
  const Uuid unbound = Uuid::random();
  host->joinOrCreateRoom(bound, app, "thread-1", d.id, std::nullopt);
  host->joinOrCreateRoom(unbound, app, std::nullopt, d.id, std::nullopt);
  struct Case {
    std::string name;
    std::optional<Uuid> room;
    std::optional<std::string> thread;
    bool withAction;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"room's thread", bound, std::nullopt, true, {"interruptTurn thread-1 -", "performQueueAction thread-1"}},
      {"packet's thread wins", bound, "thread-2", true, {"interruptTurn thread-2 -", "performQueueAction thread-2"}},
      {"an empty thread in the packet is not replaced", bound, "", true, {}},
      {"room without thread", unbound, std::nullopt, true, {}},
      {"unknown room", Uuid::random(), "thread-1", true, {}},
      {"no room", std::nullopt, "thread-1", true, {}},
      {"queue action missing", bound, std::nullopt, false, {"interruptTurn thread-1 -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->calls.clear();
    for (const std::string kind : {"interruptTurn", "queueAction"}) {
      ChatPacket p{.kind = kind};
      p.room = c.room;
      p.thread = c.thread;
      if (c.withAction) p.queueAction = ChatQueueActionRequest{};
      packetFrom(d, p);
    }
    EXPECT_EQ(broker->calls, c.calls);
  }
  EXPECT_TRUE(packetsTo(d).empty());
}

TEST_F(ChatDispatcherTest, FailedTurnControlShowsTheReasonToTheRoom) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, "thread-1", d.id, std::nullopt);
  host->joinOrCreateRoom(room, app, std::nullopt, other.id, std::nullopt);
  broker->failures["interruptTurn"] = std::make_exception_ptr(StudioCLIError(-32000, "no turn is running"));
  broker->failures["performQueueAction"] = std::make_exception_ptr(Error("queue is gone"));
  broker->failures["sendMessage"] = std::make_exception_ptr(StudioCLIError(-32600, "turn ended"));
  ChatPacket stop{.kind = "interruptTurn"};
  stop.room = room;
  packetFrom(d, stop);
  ChatPacket queue{.kind = "queueAction"};
  queue.room = room;
  queue.queueAction = ChatQueueActionRequest{};
  packetFrom(d, queue);
  ChatPacket steer{.kind = "steerTurn"};
  steer.room = room;
  steer.text = "more";
  packetFrom(d, steer);
  const std::vector<std::string> expected = {"system: Couldn't stop: no turn is running",
                                             "system: Queue action failed: queue is gone",
                                             "system: Couldn't send: turn ended"};
  EXPECT_EQ(lineTexts(packetsTo(d)), expected);
  auto toOther = lineTexts(packetsTo(other));
  EXPECT_EQ(toOther, (std::vector<std::string>{expected[0], expected[1], "user: more", expected[2]}));
}

// --- approvalAnswer ---------------------------------------------------------------

TEST_F(ChatDispatcherTest, OnlyADeviceShownAnApprovalMayAnswerIt) {
  auto& member = online("Phone");
  auto& outsider = online("Tablet");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, "thread-1", member.id, std::nullopt);
  ChatApproval approval;
  approval.id = Uuid::random();
  broker->approvals["thread-1"] = {approval};
  host->publishTurnState(room, "thread-1", member.id);
  ASSERT_EQ(kinds(packetsTo(member)), std::vector<std::string>{"approvalRequest"});

  ChatPacket answer{.kind = "approvalAnswer", .request = approval.id};
  answer.approvalDecision = "accept";
  answer.accepted = true;
  packetFrom(outsider, answer);
  EXPECT_TRUE(brokerCalls("answerApproval").empty());
  // An approval nobody was shown.
  packetFrom(member, ChatPacket{.kind = "approvalAnswer"});
  EXPECT_TRUE(brokerCalls("answerApproval").empty());

  packetFrom(member, answer);
  EXPECT_EQ(brokerCalls("answerApproval"),
            std::vector<std::string>{"answerApproval " + approval.id.toString() + " accept true"});
  host->approvalClosed(approval.id);
  packetFrom(member, answer);
  EXPECT_EQ(brokerCalls("answerApproval").size(), 1u);
}

}  // namespace
}  // namespace hx::test
