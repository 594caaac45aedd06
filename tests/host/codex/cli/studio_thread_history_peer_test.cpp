// Thread history read back from the real Codex app-server (npm, pinned) with
// the mock model: a thread with commentary, an approved command, a file
// change, a question, an interrupted turn and plain turns, read whole, as recent history
// and page by page by a fresh client; and the voice call's thread opening
// (resume, a missing thread, the ephemeral fork while another server writes).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Snapshot = StudioCLIThreadSnapshot;

class StudioThreadHistoryPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    driver = test::launchRealStudioCLI(loop, home->workspace());
    driverWatchdog = driver->closeAfter(Seconds(240));
    blockOn(loop, driver->initialize());
  }

  std::shared_ptr<StudioCLI> reader() {
    auto client = test::launchRealStudioCLI(loop, home->workspace());
    readerWatchdogs.push_back(client->closeAfter(Seconds(60)));
    return client;
  }

  std::string startThread() {
    Json params = {{"cwd", home->workspace().string()}, {"approvalPolicy", "untrusted"}};
    const RPCObject result = blockOn(loop, driver->call("thread/start", RPCObject(params)));
    return result.value.at("thread").at("id").get<std::string>();
  }

  // Runs one turn to its end, accepting every approval; `interrupt` stops it
  // once the model holds its answer. Gives the turn id.
  std::string runTurn(const std::string& thread, const std::string& text, bool interrupt = false) {
    Json input = Json::array({{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}});
    const RPCObject started =
        blockOn(loop, driver->call("turn/start", RPCObject(Json{{"threadId", thread}, {"input", input}})));
    const std::string turn = started.value.at("turn").at("id").get<std::string>();
    for (;;) {
      const Json line = parseJson(blockOn(loop, driver->nextLine()));
      const std::string method = line.value("method", "");
      if (line.contains("id") && line.contains("method")) {
        ++serverRequests[method];
        const Json answer = method == "item/tool/requestUserInput"
                                ? Json{{"answers", {{"colour", {{"answers", {"Blue"}}}}}}}
                                : Json{{"decision", "accept"}};
        driver->respond(RPCValue{line["id"]}, RPCObject(answer));
        continue;
      }
      if (interrupt && method == "item/agentMessage/delta") {
        interrupt = false;
        blockOn(loop, driver->call("turn/interrupt", RPCObject(Json{{"threadId", thread}, {"turnId", turn}})));
        continue;
      }
      if (method == "turn/completed") return turn;
    }
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::shared_ptr<StudioCLI> driver;
  Timer driverWatchdog;
  std::vector<Timer> readerWatchdogs;
  std::map<std::string, int> serverRequests;
};

constexpr const char* kAddFile = "*** Begin Patch\n*** Add File: notes.txt\n+first line\n*** End Patch";

std::vector<std::string> roles(const Snapshot::Turn& turn) {
  std::vector<std::string> out;
  for (const auto& item : turn.items) out.push_back(item.role + ":" + std::to_string(item.sequence));
  return out;
}

// Every line of a snapshot as (turn, role, sequence, text).
std::vector<std::string> allLines(const std::vector<Snapshot::Turn>& turns) {
  std::vector<std::string> out;
  for (const auto& turn : turns)
    for (const auto& item : turn.items)
      out.push_back(turn.id + "/" + item.role + "/" + std::to_string(item.sequence) + "/" + item.text);
  return out;
}

TEST_F(StudioThreadHistoryPeerTest, WholeRecentAndPagedReadsOfARealThread) {
  const std::string thread = startThread();
  model.enqueue(Json::array({Json::array({{{"text", "Looking around first."}, {"phase", "commentary"}},
                                          {{"command", "echo hi"}}}),
                             Json::array({{{"patch", kAddFile}}}),
                             Json::array({{{"text", "Wrote the notes."}, {"phase", "final_answer"}}})}));
  const std::string work = runTurn(thread, "Write some notes.");
  model.enqueue(Json::array({{{"items", Json::array({{{"text", "Still thinking"}}})}, {"hold", true}}}));
  const std::string stopped = runTurn(thread, "Take your time.", true);
  model.release();
  model.enqueue(Json::array(
      {Json::array({{{"userInput", Json::array({{{"id", "colour"},
                                                 {"header", "Colour"},
                                                 {"question", "Which colour do you like?"},
                                                 {"options", Json::array({{{"label", "Blue"}, {"description", "Sky"}},
                                                                          {{"label", "Green"}, {"description", "Grass"}}})}}})}}}),
       Json::array({{{"text", "Blue it is."}}})}));
  const std::string asked = runTurn(thread, "Ask me which colour I like.");
  std::vector<std::string> plain;
  for (int i = 0; i < 10; ++i) {
    model.enqueue(Json::array({Json::array({{{"text", "Answer " + std::to_string(i) + "."}}})}));
    plain.push_back(runTurn(thread, "Question " + std::to_string(i) + "."));
  }

  EXPECT_EQ(serverRequests["item/tool/requestUserInput"], 1);
  EXPECT_GE(serverRequests["item/commandExecution/requestApproval"], 1);

  // Whole thread, full history.
  const Snapshot whole = blockOn(loop, reader()->initializeAndReadThread(thread, true));
  ASSERT_EQ(whole.turns.size(), 13u);
  const Snapshot::Turn& first = whole.turns[0];
  EXPECT_EQ(first.id, work);
  EXPECT_EQ(first.finishedStatus, "completed");
  EXPECT_EQ(roles(first), (std::vector<std::string>{"user:0", "trace:1", "assistant:2"}));
  ASSERT_TRUE(first.trace);
  std::vector<ChatTraceStepKind> kinds;
  for (const auto& step : first.trace->steps) kinds.push_back(step.kind);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), ChatTraceStepKind::commentary), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), ChatTraceStepKind::commandExecution), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), ChatTraceStepKind::fileChange), kinds.end());
  EXPECT_TRUE(first.trace->hasFinalAnswer);
  EXPECT_EQ(first.items[2].text, "Wrote the notes.");
  EXPECT_EQ(whole.turns[1].id, stopped);
  EXPECT_EQ(whole.turns[1].finishedStatus, "interrupted");
  EXPECT_EQ(whole.turns[2].id, asked);
  EXPECT_EQ(whole.turns[2].items.back().text, "Blue it is.");
  // Items carry their own times: lines are not all at their turn's start.
  EXPECT_GT(first.items[2].timestampMs, first.items[0].timestampMs);
  for (std::size_t i = 1; i < whole.turns.size(); ++i)
    EXPECT_GT(whole.turns[i].startedAtMs, whole.turns[i - 1].startedAtMs);
  EXPECT_TRUE(whole.updatedAtMs);

  // The changes line comes with includeTurnChanges.
  const Snapshot recent = blockOn(loop, reader()->readThreadHistory(thread, std::nullopt, std::nullopt, true));
  ASSERT_EQ(recent.turns.size(), 13u);
  const auto& changes = recent.turns[0].items.back();
  EXPECT_EQ(changes.role, "changes");
  EXPECT_NE(changes.text.find("notes.txt"), std::string::npos) << changes.text;
  EXPECT_EQ(allLines({recent.turns.begin() + 1, recent.turns.end()}),
            allLines({whole.turns.begin() + 1, whole.turns.end()}));

  // Back to an after-turn id: that turn and the newer ones.
  const Snapshot after = blockOn(loop, reader()->readThreadHistory(thread, plain[5], std::nullopt, false));
  // Pages of four, newest first, up to the page that holds it: plain 9…6, then 5…2.
  ASSERT_EQ(after.turns.size(), 8u);
  EXPECT_EQ(after.turns.front().id, plain[2]);
  EXPECT_EQ(after.turns.back().id, plain[9]);
  // Since a time after everything: the first page's oldest turn stops it.
  const Snapshot since =
      blockOn(loop, reader()->readThreadHistory(thread, std::nullopt, *whole.updatedAtMs + 60000, false));
  EXPECT_EQ(since.turns.size(), 4u);

  // Pages of 20 lines, followed to the end, give every line once.
  std::vector<std::string> paged;
  std::optional<ChatHistoryCursor> cursor;
  int pages = 0;
  do {
    const Snapshot page = blockOn(loop, reader()->readHistoryPage(thread, cursor, std::nullopt, std::nullopt, false));
    std::size_t lines = 0;
    for (const auto& turn : page.turns) lines += turn.items.size();
    EXPECT_LE(lines, 20u);
    std::vector<std::string> got = allLines(page.turns);
    paged.insert(paged.begin(), got.begin(), got.end());
    cursor = page.historyCursor;
    ASSERT_LT(++pages, 10);
  } while (cursor);
  EXPECT_GE(pages, 2);
  EXPECT_EQ(paged, allLines(whole.turns));

  // A cursor whose line is gone.
  try {
    blockOn(loop, reader()->readHistoryPage(thread, ChatHistoryCursor{.turn = "gone", .role = "user", .sequence = 0},
                                            std::nullopt, std::nullopt, false));
    FAIL() << "a stale cursor gave a page";
  } catch (const PlatformFileError& error) {
    EXPECT_EQ(error.code(), PlatformFileError::Code::fileReadCorruptFile);
  }

  // Head stop: the device already holds the newest user line.
  const Snapshot::Turn& newest = whole.turns.back();
  const Uuid head = newest.items.front().stableID(thread, newest.id);
  const Snapshot headPage = blockOn(loop, reader()->readHistoryPage(thread, std::nullopt, head, newest.id, false));
  ASSERT_EQ(headPage.turns.size(), 1u);
  EXPECT_FALSE(headPage.historyCursor);

  // The newest turn is finished and kept.
  auto probe = reader();
  blockOn(loop, probe->initialize());
  EXPECT_EQ(blockOn(loop, probe->latestTurnConflict(thread)), StudioWriterConflict::Kind::retained);
}

TEST_F(StudioThreadHistoryPeerTest, VoiceThreadOpening) {
  const std::string thread = startThread();
  model.enqueue(Json::array({Json::array({{{"text", "Noted."}}})}));
  runTurn(thread, "Remember the milk.");

  // The driver's server holds the thread: a second server works on a fork.
  StudioVoiceOptions options;
  options.directory = home->workspace().string();
  options.thread = thread;
  const StudioCLI::VoiceThread forked = blockOn(loop, reader()->openVoiceThread(options));
  EXPECT_TRUE(forked.isForked());
  EXPECT_EQ(forked.roomThreadID, thread);
  EXPECT_FALSE(forked.created);
  ASSERT_TRUE(forked.snapshot);
  EXPECT_FALSE(forked.snapshot->title);
  ASSERT_EQ(forked.snapshot->turns.size(), 1u);
  EXPECT_EQ(forked.snapshot->turns[0].roleTexts(),
            (std::vector<std::pair<std::string, std::string>>{{"user", "Remember the milk."}, {"assistant", "Noted."}}));

  // Once the writer is gone the thread is resumed.
  driver->close();
  const StudioCLI::VoiceThread resumed = blockOn(loop, reader()->openVoiceThread(options));
  EXPECT_FALSE(resumed.isForked());
  EXPECT_EQ(resumed.runtimeID, thread);
  EXPECT_FALSE(resumed.created);
  ASSERT_TRUE(resumed.snapshot);
  EXPECT_EQ(resumed.snapshot->turns.size(), 1u);

  // A thread Codex does not know starts a new one, named and ready for voice.
  options.thread = "019b0000-0000-7000-8000-000000000000";
  options.title = "Groceries";
  auto client = reader();
  const StudioCLI::VoiceThread created = blockOn(loop, client->prepareVoiceThread(options));
  EXPECT_TRUE(created.created);
  EXPECT_NE(created.runtimeID, *options.thread);
  EXPECT_FALSE(created.snapshot);
  EXPECT_EQ(client->voice().thread, created.runtimeID);
  EXPECT_TRUE(client->voice().readyForText);
}

}  // namespace
}  // namespace hx
