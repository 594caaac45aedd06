// The chat host's messages reaching the real Codex app-server (npm, pinned)
// through the real broker, with the mock model answering: a room's first
// message makes the thread the room is bound to, the next one goes there; a
// whole turn's stream reaches the room's device.

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "host/chat/host_codex_broker_adapter.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "tests/host/chat/chat_host_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

// A private app-server in `folder`, ready for calls.
Task<std::shared_ptr<CodexRPCTransport>> launchChatCodexServer(EventLoop& loop, std::string folder) {
  std::shared_ptr<CodexRPCConnection> connection = co_await CodexRPCConnection::launch(
      loop, codexCli().string(), (binaryDir() / "libexec" / "halvix" / "HalvixTerminal").string(), folder);
  co_await connection->initialize();
  co_return connection;
}

class ChatCodexTest : public ChatHostTest {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    ChatHostTest::SetUp();
    home = std::make_unique<CodexHome>(model.port());
    home->exportEnvironment();
    // The workspace is one of Codex's projects: the catalog the host
    // rebuilds when a new thread appears keeps it.
    std::ofstream(home->home() / ".codex-global-state.json")
        << Json{{"electron-saved-workspace-roots", {home->workspace().string()}}}.dump();
    CodexFeatureProbe::forgetRemembered();
    HostCodexBroker::Options options;
    options.transportFactory = [this] { return launchChatCodexServer(loop, home->workspace().string()); };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    options.writerLockChecker = [](const std::string&) { return false; };
    codexBroker = HostCodexBroker::create(loop, std::move(options));
    // The host of the fixture gives way to one on the real broker.
    host.reset();
    host = ProjectChatHost::create(loop, {.factory = factory,
                                          .shellHelper = "/bin/true",
                                          .broker = std::make_shared<HostCodexBrokerAdapter>(codexBroker),
                                          .voice = voice,
                                          .codexHome = home->home(),
                                          .workspace = workspace,
                                          .codexCLIPath = [this]() -> std::optional<std::string> {
                                            if (!cliFound) return std::nullopt;
                                            return codexCli().string();
                                          }});
    host->rebuildCatalog({StudioCatalogProject("app", home->workspace())});
    project = ProjectChatHost::projectID(home->workspace());
  }
  void TearDown() override {
    model.release();
    if (codexBroker) codexBroker->stop();
    ChatHostTest::TearDown();
  }

  ChatPacket text(const Uuid& room, std::string body) {
    ChatPacket p{.kind = "text"};
    p.room = room;
    p.project = project;
    p.text = std::move(body);
    return p;
  }
  // The "thread" packet the device gets once the message `request` reached
  // Codex (a turn's end announces the thread too, without a message).
  std::optional<ChatPacket> threadAnnounced(Device& d, const Uuid& request) {
    std::optional<ChatPacket> found;
    loop.runUntil(
        [&] {
          for (ChatPacket& p : packetsTo(d)) {
            if (p.kind == "thread" && p.clientMessageID == request && !found) found = std::move(p);
            EXPECT_NE(p.kind, "rejected") << p.text.value_or("");
          }
          return found.has_value();
        },
        Seconds(120));
    return found;
  }
  bool modelWasAsked(const std::string& words) {
    for (const Json& request : model.requests()) {
      if (request.value("input", Json::array()).dump().find(words) != std::string::npos) return true;
    }
    return false;
  }

  MockModel model;
  // Whether the host finds the Codex command-line tool for reads of its own.
  bool cliFound = true;
  std::unique_ptr<CodexHome> home;
  std::shared_ptr<HostCodexBroker> codexBroker;
  std::string project;
};

TEST_F(ChatCodexTest, TheFirstTextBindsTheRoomToTheNewThreadTheSecondGoesThere) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, project, std::nullopt, d.id, "Bugfix");
  model.enqueue(Json::array({Json::array({{{"text", "Looking."}}}), Json::array({{{"text", "Still here."}}})}));

  const ChatPacket first = text(room, "Find the bug.");
  packetFrom(d, first);
  const std::optional<ChatPacket> bound = threadAnnounced(d, first.request);
  ASSERT_TRUE(bound);
  ASSERT_TRUE(bound->thread);
  EXPECT_EQ(bound->clientMessageID, first.request);
  ASSERT_TRUE(codexBroker->threads().find(*bound->thread) != nullptr) << "not the thread the app-server made";
  EXPECT_EQ(codexBroker->threads().size(), 1u);
  EXPECT_EQ(host->rooms().at(room).thread, bound->thread);
  EXPECT_TRUE(loop.runUntil([&] { return modelWasAsked("Find the bug."); }, Seconds(120)));

  const ChatPacket second = text(room, "And the tests.");
  packetFrom(d, second);
  const std::optional<ChatPacket> again = threadAnnounced(d, second.request);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->thread, bound->thread);
  EXPECT_EQ(again->clientMessageID, second.request);
  EXPECT_EQ(codexBroker->threads().size(), 1u);
  EXPECT_TRUE(codexBroker->threads().find(*bound->thread)->submittedClientIDs.contains(second.request));
  EXPECT_TRUE(loop.runUntil([&] { return modelWasAsked("And the tests."); }, Seconds(120)));
}

// The host answers history requests itself.
class ChatCodexHistoryTest : public ChatCodexTest {
 protected:
  void SetUp() override {
    workspace.reset();
    ChatCodexTest::SetUp();
  }
};

// With no command-line tool to read with, a device's history request is
// served by the broker's own read of the thread.
TEST_F(ChatCodexHistoryTest, AThreadsHistoryComesThroughTheBroker) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, project, std::nullopt, d.id, "Bugfix");
  model.enqueue(Json::array({Json::array({{{"text", "Found it."}}})}));
  const ChatPacket first = text(room, "Find the bug.");
  packetFrom(d, first);
  const std::optional<ChatPacket> bound = threadAnnounced(d, first.request);
  ASSERT_TRUE(bound && bound->thread);
  ASSERT_TRUE(loop.runUntil(
      [&] {
        const HostCodexBroker::ThreadState* state = codexBroker->threads().find(*bound->thread);
        return modelWasAsked("Find the bug.") && state && !state->activeTurnID;
      },
      Seconds(120)));

  cliFound = false;
  ChatPacket request{.kind = "syncThread"};
  request.thread = bound->thread;
  request.project = project;
  request.room = room;
  packetFrom(d, request);
  std::vector<std::string> texts;
  std::optional<std::string> failure;
  ASSERT_TRUE(loop.runUntil(
      [&] {
        for (const ChatPacket& p : packetsTo(d)) {
          if (p.syncRequestID != request.request) continue;
          if (p.kind == "error") failure = p.text.value_or("error");
          for (const ChatLine& line : p.lines.value_or(std::vector<ChatLine>{})) texts.push_back(line.text);
          if (p.kind == "threadDelta" && p.hasMoreHistory == false) return true;
        }
        return failure.has_value();
      },
      Seconds(120)));
  EXPECT_FALSE(failure) << *failure;
  EXPECT_NE(std::ranges::find(texts, "Find the bug."), texts.end());
  EXPECT_NE(std::ranges::find(texts, "Found it."), texts.end());
}

// A whole turn on the real road: the broker maps the app-server's stream and
// the host hands it to the room's device, in order, nothing after the end.
TEST_F(ChatCodexTest, ATurnsReasoningStepsChangesAndAnswerReachTheRoomsDevice) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, project, std::nullopt, d.id, "Notes");
  model.enqueue(Json::array(
      {Json::array({{{"reasoning", "Checking the folder."}}, {{"command", "ls"}}}),
       Json::array({{{"patch", "*** Begin Patch\n*** Add File: notes.txt\n+first line\n*** End Patch"}}}),
       Json::array({{{"text", "Wrote notes.txt."}}})}));
  packetFrom(d, text(room, "Write some notes."));

  std::vector<ChatPacket> seen;
  ASSERT_TRUE(loop.runUntil(
      [&] {
        for (ChatPacket& p : packetsTo(d)) seen.push_back(std::move(p));
        return std::ranges::any_of(seen, [](const ChatPacket& p) {
          return p.kind == "turnStateChanged" && p.text == "completed";
        });
      },
      Seconds(120)));
  const auto end = std::ranges::find_if(
      seen, [](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.text == "completed"; });
  const std::vector<ChatPacket> turn(seen.begin(), end);
  for (const ChatPacket& p : turn) {
    if (p.kind != "ack") {
      EXPECT_EQ(p.room, room) << p.kind;
    }
  }

  const auto has = [&](const std::function<bool(const ChatPacket&)>& match) { return std::ranges::any_of(turn, match); };
  EXPECT_TRUE(has([](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.turnID; })) << "the start";
  EXPECT_TRUE(has([](const ChatPacket& p) {
    return p.kind == "streamDelta" && p.streamDelta &&
           p.streamDelta->target == ChatStreamDeltaPayload::Target::reasoningSummary;
  }));
  std::set<ChatTraceStepKind> stepKinds;
  for (const ChatPacket& p : turn) {
    if (p.kind != "traceUpdated" || !p.turnTrace) continue;
    for (const ChatTraceStep& step : p.turnTrace->steps) stepKinds.insert(step.kind);
  }
  for (const ChatTraceStepKind kind :
       {ChatTraceStepKind::reasoning, ChatTraceStepKind::commandExecution, ChatTraceStepKind::fileChange}) {
    EXPECT_TRUE(stepKinds.contains(kind)) << rawValue(kind);
  }
  EXPECT_TRUE(has([](const ChatPacket& p) {
    return p.kind == "turnChanges" && p.lines && !p.lines->empty() &&
           p.lines->front().text.find("notes.txt") != std::string::npos && p.lines->front().changeRevision >= 1;
  }));
  EXPECT_TRUE(has([](const ChatPacket& p) {
    return p.kind == "lines" && p.lines &&
           std::ranges::any_of(*p.lines, [](const ChatLine& l) { return l.role == "assistant" && l.text == "Wrote notes.txt."; });
  }));

  // Streamed text never trails the end of its turn.
  pass(Seconds(1));
  for (ChatPacket& p : packetsTo(d)) seen.push_back(std::move(p));
  const auto after = std::ranges::find_if(
      seen, [](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.text == "completed"; });
  EXPECT_TRUE(std::none_of(after, seen.end(), [](const ChatPacket& p) { return p.kind == "streamDelta"; }));
}

}  // namespace
}  // namespace hx::test
