// Answers to the real Codex app-server's approval and input requests (npm,
// pinned; approval policy "untrusted", the mock model on 127.0.0.1): through
// the broker, with records filed from the real requests as the broker's
// server-request handling files them, and through the per-job client on a
// followed turn. Also the broker's readers on the server's real answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx {
namespace {

using Message = test::AppServerSession::Message;
using Broker = HostCodexBroker;
using Answers = std::map<std::string, std::string>;

constexpr const char* addNotes = "*** Begin Patch\n*** Add File: notes.txt\n+hello\n*** End Patch\n";

Json colourQuestion() {
  return Json::array({{{"id", "colour"},
                       {"header", "Colour"},
                       {"question", "Which colour do you like?"},
                       {"options", Json::array({{{"label", "Blue"}, {"description", "The sky"}},
                                                {{"label", "Green"}, {"description", "Grass"}}})}}});
}

// Questions to the user are a feature the tool keeps off by default.
void enableUserInput(const test::CodexHome& home) {
  std::ofstream(home.home() / "config.toml", std::ios::app) << "default_mode_request_user_input = true\n";
}

// Whether the model was later told `text` (a tool's output naming it).
bool modelWasTold(test::MockModel& model, const std::string& text) {
  for (const Json& request : model.requests()) {
    for (const Json& item : request.value("input", Json::array())) {
      if (item.contains("output") && item["output"].dump().find(text) != std::string::npos) return true;
    }
  }
  return false;
}

Json textInput(const std::string& text) {
  return Json::array({{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}});
}

class BrokerAnswersPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    enableUserInput(*home);
    home->exportEnvironment();
    CodexFeatureProbe::forgetRemembered();
    transport = blockOn(loop, CodexRPCConnection::launch(loop, test::codexCli().string(),
                                                               test::terminalHelper().string(),
                                                               home->workspace().string()));
    session = std::make_unique<test::AppServerSession>(loop, transport);
    blockOn(loop, transport->initialize());
    broker = Broker::create(loop);
    broker->onEvent = [this](Broker::Event event) {
      if (auto* closed = std::get_if<Broker::ApprovalClosed>(&event)) closedApprovals.push_back(closed->approvalID);
    };
    HostCodexBrokerTestAccess::setConnection(*broker, transport);
  }

  // Files the server request at `index` as a pending approval, the way the
  // broker's server-request handling does.
  Broker::PendingApprovalRecord file(std::size_t index) {
    const Message& request = session->messages()[index];
    Broker::PendingApprovalRecord record;
    record.id = Uuid::random();
    record.rpcRawID = RPCValue{*request.requestId};
    record.rpcKey = request.requestId->dump();
    record.threadID = request.params.value("threadId", "");
    record.turnID = request.params.value("turnId", "");
    record.itemID = request.params.value("itemId", "");
    record.method = request.method;
    record.prompt.id = record.id;
    if (request.method == "item/commandExecution/requestApproval" ||
        request.method == "item/fileChange/requestApproval") {
      const Json* offered = request.params.contains("availableDecisions") ? &request.params["availableDecisions"]
                                                                          : nullptr;
      auto options = CodexApprovals::decisionChoices(offered);
      record.prompt.decisions = options.options;
      record.decisionMap = options.decisionMap;
    }
    brokerApprovals(*broker).records().tryEmplace(record.id, record);
    return record;
  }

  // Starts a turn, waits for its first server request, files it and
  // answers it through the broker; gives the index of the turn's first
  // message and the record (the turn then runs to its end).
  std::pair<std::size_t, Broker::PendingApprovalRecord> answerFirstRequest(
      const std::string& thread, const std::string& text,
      const std::function<void(const Broker::PendingApprovalRecord&)>& answer) {
    const std::size_t start = session->messages().size();
    session->call("turn/start", Json{{"threadId", thread}, {"input", textInput(text)}});
    const auto isRequest = [](const Message& m) { return m.requestId.has_value(); };
    EXPECT_TRUE(session->waitFor(isRequest, start));
    const auto index = session->find(isRequest, start);
    if (!index) throw std::runtime_error("no server request");
    const auto record = file(*index);
    answer(record);
    EXPECT_TRUE(session->waitFor(
        [&](const Message& m) { return m.method == "turn/completed" && m.params.value("threadId", "") == thread; },
        start));
    return {start, record};
  }

  std::optional<Json> completedItem(std::size_t from, const std::string& type) const {
    const auto found = session->find(
        [&](const Message& m) {
          return m.method == "item/completed" && m.params["item"].value("type", "") == type;
        },
        from);
    if (!found) return std::nullopt;
    return session->messages()[*found].params["item"];
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::shared_ptr<CodexRPCConnection> transport;
  std::unique_ptr<test::AppServerSession> session;
  std::shared_ptr<Broker> broker;
  std::vector<Uuid> closedApprovals;
};

TEST_F(BrokerAnswersPeerTest, CommandApprovalsAcceptedDeclinedAndAlwaysAllowed) {
  model.enqueue(Json::array({Json::array({{{"command", "touch accepted.txt"}}}), Json::array({{{"text", "Done."}}}),
                             Json::array({{{"command", "touch declined.txt"}}}), Json::array({{{"text", "No."}}}),
                             Json::array({{{"command", "touch always.txt"}}}), Json::array({{{"text", "Done."}}})}));
  const std::string thread =
      session->startThread(home->workspace().string(), Json{{"approvalPolicy", "untrusted"}});

  const auto [first, accepted] = answerFirstRequest(thread, "Make a file.", [&](const auto& record) {
    EXPECT_EQ(record.method, "item/commandExecution/requestApproval");
    EXPECT_EQ(broker->answerApproval(record.id, "accept", false, std::nullopt), thread);
    // A second answer to the same request sends nothing.
    EXPECT_EQ(broker->answerApproval(record.id, "accept", true, std::nullopt), std::nullopt);
  });
  EXPECT_TRUE(std::filesystem::exists(home->workspace() / "accepted.txt"));
  EXPECT_EQ(closedApprovals, std::vector<Uuid>{accepted.id});
  ASSERT_TRUE(completedItem(first, "commandExecution"));
  EXPECT_EQ(completedItem(first, "commandExecution")->value("status", ""), "completed");

  const auto [second, declined] = answerFirstRequest(thread, "Make another.", [&](const auto& record) {
    // Codex offered no "decline" here; a refusal is always allowed.
    broker->answerApproval(record.id, "decline", true, std::nullopt);
  });
  EXPECT_FALSE(std::filesystem::exists(home->workspace() / "declined.txt"));
  ASSERT_TRUE(completedItem(second, "commandExecution"));
  EXPECT_EQ(completedItem(second, "commandExecution")->value("status", ""), "declined");

  const auto [third, always] = answerFirstRequest(thread, "And one more.", [&](const auto& record) {
    std::optional<std::string> alwaysAllow;
    for (const auto& option : *record.prompt.decisions) {
      if (option.label == "Always allow") alwaysAllow = option.id;
    }
    ASSERT_TRUE(alwaysAllow);
    EXPECT_TRUE(record.decisionMap.at(*alwaysAllow).value.contains("acceptWithExecpolicyAmendment"));
    broker->answerApproval(record.id, alwaysAllow, false, std::nullopt);
  });
  EXPECT_TRUE(std::filesystem::exists(home->workspace() / "always.txt"));
  EXPECT_EQ(completedItem(third, "commandExecution")->value("status", ""), "completed");
  EXPECT_EQ(closedApprovals.size(), 3u);
}

TEST_F(BrokerAnswersPeerTest, FileChangesInAReadOnlySandboxAcceptedAndDeclined) {
  model.enqueue(Json::array({Json::array({{{"patch", addNotes}}}), Json::array({{{"text", "Wrote it."}}}),
                             Json::array({{{"patch", addNotes}}}), Json::array({{{"text", "Did not."}}})}));
  const std::string thread = session->startThread(home->workspace().string(),
                                                  Json{{"approvalPolicy", "untrusted"}, {"sandbox", "read-only"}});
  const auto [first, declinedRecord] = answerFirstRequest(thread, "Write notes.", [&](const auto& record) {
    EXPECT_EQ(record.method, "item/fileChange/requestApproval");
    broker->answerApproval(record.id, std::nullopt, false, std::nullopt);
  });
  EXPECT_FALSE(std::filesystem::exists(home->workspace() / "notes.txt"));
  ASSERT_TRUE(completedItem(first, "fileChange"));
  EXPECT_NE(completedItem(first, "fileChange")->value("status", ""), "completed");

  answerFirstRequest(thread, "Write notes again.", [&](const auto& record) {
    broker->answerApproval(record.id, "accept", false, std::nullopt);
  });
  EXPECT_TRUE(std::filesystem::exists(home->workspace() / "notes.txt"));
}

TEST_F(BrokerAnswersPeerTest, AQuestionAnsweredReachesTheModel) {
  model.enqueue(Json::array({Json::array({{{"userInput", colourQuestion()}}}), Json::array({{{"text", "Blue it is."}}})}));
  const std::string thread = session->startThread(home->workspace().string());
  answerFirstRequest(thread, "Ask me which colour I like.", [&](const auto& record) {
    EXPECT_EQ(record.method, "item/tool/requestUserInput");
    broker->answerApproval(record.id, std::nullopt, true, Answers{{"colour", "Blue"}});
  });
  EXPECT_TRUE(modelWasTold(model, "Blue"));
}

TEST_F(BrokerAnswersPeerTest, LiveSettingsAndTheRunningTurnFromRealAnswers) {
  const Json started = session->call("thread/start", Json{{"cwd", home->workspace().string()},
                                                          {"approvalPolicy", "untrusted"},
                                                          {"sandbox", "workspace-write"}});
  ChatThreadLiveSettings base;
  base.model = "base";
  const auto settings = CodexAnswerReaders::parseLiveSettings(started, base, std::nullopt, std::string("ours"));
  const std::string thread = started.at("thread").at("id");
  EXPECT_EQ(settings.model, "gpt-5.5");
  EXPECT_EQ(settings.approvalPolicy, "untrusted");
  EXPECT_EQ(settings.sandboxMode, "workspace-write");
  EXPECT_EQ(settings.cwd, std::filesystem::canonical(home->workspace()).string());
  EXPECT_EQ(settings.ownerKind, "ours");

  // A held turn runs; once released it no longer does.
  model.enqueue(Json::array({Json{{"items", Json::array({{{"text", "Holding."}}})}, {"hold", true}}}));
  const Json turn = session->call("turn/start", Json{{"threadId", thread}, {"input", textInput("Wait.")}});
  const std::string turnID = turn.at("turn").at("id");
  // The model holds its answer once it has begun it.
  ASSERT_TRUE(session->waitFor([](const Message& m) { return m.method == "item/agentMessage/delta"; }));
  EXPECT_EQ(blockOn(loop, CodexAnswerReaders::fetchRunningTurnID(thread, transport)), turnID);
  model.release();
  EXPECT_TRUE(session->waitFor([](const Message& m) { return m.method == "turn/completed"; }));
  EXPECT_EQ(blockOn(loop, CodexAnswerReaders::fetchRunningTurnID(thread, transport)), std::nullopt);

  const Json resumed = session->call("thread/resume", Json{{"threadId", thread}});
  const auto again = CodexAnswerReaders::parseLiveSettings(resumed, ChatThreadLiveSettings{}, std::nullopt, std::nullopt);
  EXPECT_EQ(again.model, "gpt-5.5");
  EXPECT_EQ(again.approvalPolicy, "untrusted");
  EXPECT_EQ(again.sandboxMode, "workspace-write");
  EXPECT_EQ(again.ownerKind, std::nullopt);
}

// The per-job client on a followed turn: it reads the turn line by line and
// answers the server's requests as they come.
class StudioCLIAnswersPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    enableUserInput(*home);
    home->exportEnvironment();
    client = test::launchRealStudioCLI(loop, home->workspace());
    watchdog = client->closeAfter(Seconds(120));
    blockOn(loop, client->initialize());
  }

  // Runs a turn to its end, answering each server request; gives the
  // messages read.
  std::vector<Json> followTurn(const std::string& thread, const std::string& text) {
    const RPCObject started =
        blockOn(loop, client->call("turn/start", RPCObject(Json{{"threadId", thread}, {"input", textInput(text)}})));
    const std::string turn = started.value.at("turn").at("id");
    std::vector<Json> read;
    for (;;) {
      read.push_back(parseJson(blockOn(loop, client->nextLine())));
      const Json& m = read.back();
      if (m.contains("id") && m.contains("method")) {
        blockOn(loop, client->answerServerRequest(RPCObject(m), thread, turn, onApproval, onQuestions));
      }
      if (m.value("method", "") == "turn/completed") return read;
    }
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::shared_ptr<StudioCLI> client;
  Timer watchdog;
  std::vector<ChatApproval> approvals;
  std::vector<std::vector<StudioPendingQuestion>> questions;
  StudioCLI::ApprovalHandler onApproval = [this](ChatApproval approval) -> Task<bool> {
    approvals.push_back(std::move(approval));
    co_return true;
  };
  StudioCLI::QuestionHandler onQuestions =
      [this](std::vector<StudioPendingQuestion> asked) -> Task<std::optional<Answers>> {
    questions.push_back(std::move(asked));
    co_return Answers{{"colour", "Blue"}};
  };
};

TEST_F(StudioCLIAnswersPeerTest, ApprovalAndQuestionOnAFollowedTurn) {
  model.enqueue(Json::array({Json::array({{{"command", "touch by-client.txt"}}}), Json::array({{{"text", "Done."}}}),
                             Json::array({{{"userInput", colourQuestion()}}}),
                             Json::array({{{"text", "Blue it is."}}})}));
  const RPCObject started = blockOn(
      loop, client->call("thread/start",
                         RPCObject(Json{{"cwd", home->workspace().string()}, {"approvalPolicy", "untrusted"}})));
  const std::string thread = started.value.at("thread").at("id");

  followTurn(thread, "Make a file.");
  EXPECT_TRUE(std::filesystem::exists(home->workspace() / "by-client.txt"));
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].title, "Run command?");
  EXPECT_NE(approvals[0].detail.find("touch by-client.txt"), std::string::npos);
  EXPECT_EQ(approvals[0].detail.find("\"threadId\""), std::string::npos);

  followTurn(thread, "Ask me which colour I like.");
  ASSERT_EQ(questions.size(), 1u);
  const std::vector<StudioPendingQuestion> expected = {{"colour", "Which colour do you like?", {"Blue", "Green"}}};
  EXPECT_EQ(questions[0], expected);
  EXPECT_TRUE(modelWasTold(model, "Blue"));
}

}  // namespace
}  // namespace hx
