// History requests served from a thread of real turns: the real Codex
// app-server (npm, pinned) with the mock model makes the thread, and the
// host reads it back for a device with a Codex client of its own, since its
// broker has no history to give.

#include <gtest/gtest.h>

#include "host/codex/server/codex_feature_probe.h"
#include "tests/host/chat/chat_host_fixture.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx::test {
namespace {

using Snapshot = StudioCLIThreadSnapshot;

class RealThreadHistoryTest : public ChatHostTest {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    codexHomeFolder = std::make_unique<CodexHome>(model.port());
    codexHomeFolder->exportEnvironment();
    shellHelper = terminalHelper();
    codexHome = codexHomeFolder->home();
    // The host's own history requests, not the recording workspace.
    workspace.reset();
    ChatHostTest::SetUp();
    codexCLI = codexCli().string();
    host->rebuildCatalog({StudioCatalogProject("Work", codexHomeFolder->workspace())});
    project = ProjectChatHost::projectID(codexHomeFolder->workspace());
    driver = launchRealStudioCLI(loop, codexHomeFolder->workspace());
    driverWatchdog = driver->closeAfter(Seconds(240));
    blockOn(loop, driver->initialize());
  }

  // A thread of `turns` question-and-answer turns; its id.
  std::string threadOfTurns(int turns) {
    Json params = {{"cwd", codexHomeFolder->workspace().string()}};
    const RPCObject started = blockOn(loop, driver->call("thread/start", RPCObject(params)));
    const std::string thread = started.value.at("thread").at("id").get<std::string>();
    for (int i = 0; i < turns; ++i) {
      model.enqueue(Json::array({Json::array({{{"text", "Answer " + std::to_string(i) + "."}}})}));
      Json input = Json::array(
          {{{"type", "text"}, {"text", "Question " + std::to_string(i) + "."}, {"text_elements", Json::array()}}});
      blockOn(loop, driver->call("turn/start", RPCObject(Json{{"threadId", thread}, {"input", input}})));
      while (parseJson(blockOn(loop, driver->nextLine())).value("method", "") != "turn/completed") {
      }
    }
    return thread;
  }

  // "turn | id | text" of each line, as a fresh client reads the thread.
  std::vector<std::string> expectedLines(const std::string& thread) {
    auto reader = launchRealStudioCLI(loop, codexHomeFolder->workspace());
    Timer watchdog = reader->closeAfter(Seconds(60));
    const Snapshot whole = blockOn(loop, reader->initializeAndReadThread(thread, true));
    reader->close();
    std::vector<std::string> out;
    for (const auto& turn : whole.turns) {
      for (const auto& item : turn.items) {
        out.push_back(turn.id + " | " + item.stableID(thread, turn.id).toString() + " | " + item.text);
      }
    }
    return out;
  }
  static void appendLines(const ChatPacket& packet, std::vector<std::string>& out) {
    for (const ChatLine& line : packet.lines.value_or(std::vector<ChatLine>{})) {
      out.push_back(line.codexTurnID.value_or("-") + " | " + line.id.toString() + " | " + line.text);
    }
  }

  // The reply's packets, once its last one (or an error) is in.
  std::vector<ChatPacket> reply(Device& d, const ChatPacket& request) {
    packetFrom(d, request);
    std::vector<ChatPacket> got;
    EXPECT_TRUE(loop.runUntil(
        [&] {
          for (ChatPacket& p : packetsTo(d)) got.push_back(std::move(p));
          return std::ranges::any_of(got, [&](const ChatPacket& p) {
            return p.syncRequestID == request.request && (p.kind == "error" || p.hasMoreHistory == false);
          });
        },
        Seconds(120)));
    return got;
  }

  MockModel model;
  std::unique_ptr<CodexHome> codexHomeFolder;
  std::string project;
  std::shared_ptr<StudioCLI> driver;
  Timer driverWatchdog;
};

TEST_F(RealThreadHistoryTest, ARealThreadReachesTheDeviceAsItsLines) {
  const std::string thread = threadOfTurns(3);
  const std::vector<std::string> expected = expectedLines(thread);
  ASSERT_EQ(expected.size(), 6u);

  auto& d = online("Phone");
  ChatPacket request{.kind = "syncThread"};
  request.thread = thread;
  request.project = project;
  request.room = Uuid::random();
  std::vector<std::string> got;
  for (const ChatPacket& p : reply(d, request)) {
    if (p.kind == "threadDelta") appendLines(p, got);
  }
  EXPECT_EQ(got, expected);
  // The broker was asked first and failed; the thread came from Codex itself.
  EXPECT_EQ(brokerCalls("readThreadHistory"), std::vector<std::string>{"readThreadHistory " + thread});
  EXPECT_EQ(host->rooms().at(*request.room).thread, thread);
}

TEST_F(RealThreadHistoryTest, PagedRequestsWalkBackToTheFirstTurn) {
  const std::string thread = threadOfTurns(12);
  const std::vector<std::string> expected = expectedLines(thread);
  ASSERT_EQ(expected.size(), 24u);

  auto& d = online("Phone");
  std::optional<ChatHistoryCursor> cursor;
  std::vector<std::vector<std::string>> pages;
  for (int page = 0; page < 5; ++page) {
    ChatPacket request{.kind = "syncThread"};
    request.thread = thread;
    request.project = project;
    request.pagedHistory = true;
    request.historyCursor = cursor;
    std::vector<std::string> lines;
    std::optional<ChatHistoryCursor> next;
    for (const ChatPacket& p : reply(d, request)) {
      ASSERT_EQ(p.kind, "threadDelta");
      appendLines(p, lines);
      if (p.hasMoreHistory == false) next = p.historyCursor;
    }
    pages.push_back(lines);
    if (!next) break;
    cursor = next;
  }
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].size(), 20u);
  std::vector<std::string> walked = pages[1];
  walked.insert(walked.end(), pages[0].begin(), pages[0].end());
  EXPECT_EQ(walked, expected);
}

}  // namespace
}  // namespace hx::test
