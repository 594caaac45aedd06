// The per-job client's answers to the server requests of a followed turn,
// written to a scripted fake app-server that echoes each answer back.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/server/codex_feature_probe.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Answers = std::map<std::string, std::string>;

constexpr const char* refusalReply = R"({"error":{"code":-32601,"message":"Request unavailable in this client"}})";

// The request's id on the fake's side, and what the fake saw of the answer
// (keys sorted, so the order our writer chose does not matter).
nlohmann::json sortedJson(const std::string& text) { return nlohmann::json::parse(text); }

struct RequestCase {
  const char* name;
  std::string request;
  std::optional<std::string> turn = "turn-1";
  // The answer without its id (null: nothing is written).
  const char* reply = nullptr;
  bool approves = true;
  std::optional<Answers> answers = std::nullopt;
  // How often a handler was asked.
  int approvalsAsked = 0;
  int questionsAsked = 0;
};

std::string serverRequest(const Json& id, const std::string& method, Json params) {
  Json r = Json::object();
  if (!id.is_null()) r["id"] = id;
  r["method"] = method;
  r["params"] = std::move(params);
  return dumpJson(r);
}

Json followedParams(Json extra) {
  Json p{{"threadId", "thread-1"}, {"turnId", "turn-1"}};
  for (const auto& [key, value] : extra.items()) p[key] = value;
  return p;
}

// A command whose approval detail is exactly `bytes` long.
Json commandOfDetailSize(std::size_t bytes) {
  const std::size_t frame = nlohmann::json{{"command", ""}}.dump(2).size();
  return followedParams(Json{{"command", std::string(bytes - frame, 'x')}});
}

class StudioCLIServerRequestTest : public testing::Test {
 protected:
  void SetUp() override { CodexFeatureProbe::forgetRemembered(); }

  std::shared_ptr<StudioCLI> launch(const std::vector<Json>& ids) {
    Json script = Json::array();
    for (const Json& id : ids) {
      script.push_back(Json{{"awaitId", id}});
      script.push_back(Json{{"echoLast", true}});
    }
    fake.script(script);
    StudioCLI::Options o = fake.clientOptions();
    return blockOn(loop, StudioCLI::launch(loop, std::move(o)));
  }

  test::TempFolder folder;
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
};

TEST_F(StudioCLIServerRequestTest, ApprovalsAndQuestionsOfTheFollowedTurn) {
  const std::string command = "item/commandExecution/requestApproval";
  const std::string questions = "item/tool/requestUserInput";
  const Json colour = {{"id", "colour"},
                       {"question", "Which colour?"},
                       {"options", Json::array({{{"label", "Blue"}}, {{"label", "Green"}, {"description", "d"}}})}};
  const Json size = {{"id", "size"}, {"question", "How big?"}, {"options", Json::array({{{"text", "L"}}})}};
  const Json permissions = {{"network", {{"enabled", true}}}};
  const RequestCase cases[] = {
      {"command accepted", serverRequest(7, command, followedParams(Json{{"command", "ls"}})), "turn-1",
       R"({"result":{"decision":"accept"}})", true, std::nullopt, 1},
      {"no accept offered: declined unasked",
       serverRequest("s-1", command, followedParams(Json{{"command", "ls"}, {"availableDecisions", {"decline", "cancel"}}})),
       "turn-1", R"({"result":{"decision":"decline"}})"},
      {"an empty offer declines", serverRequest(8, command, followedParams(Json{{"command", "ls"}, {"availableDecisions", Json::array()}})),
       "turn-1", R"({"result":{"decision":"decline"}})"},
      {"accept among amendments: asked, declined",
       serverRequest(9, command,
               followedParams(Json{{"command", "ls"},
                           {"availableDecisions", Json::array({{{"acceptWithExecpolicyAmendment", Json::object()}},
                                                               "accept"})}})),
       "turn-1", R"({"result":{"decision":"decline"}})", false, std::nullopt, 1},
      {"permissions accepted",
       serverRequest(10, "item/permissions/requestApproval", followedParams(Json{{"permissions", permissions}})), "turn-1",
       R"({"result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})", true, std::nullopt, 1},
      {"permissions declined",
       serverRequest(11, "item/permissions/requestApproval", followedParams(Json{{"permissions", permissions}})), "turn-1",
       R"({"result":{"permissions":{},"scope":"turn"}})", false, std::nullopt, 1},
      {"nothing to show: declined unasked",
       serverRequest(12, "item/fileChange/requestApproval",
               followedParams(Json{{"itemId", "i"}, {"startedAtMs", 1}, {"approvalId", "a"}})),
       "turn-1", R"({"result":{"decision":"decline"}})"},
      {"detail of 12000 bytes is shown", serverRequest(13, command, commandOfDetailSize(12'000)), "turn-1",
       R"({"result":{"decision":"accept"}})", true, std::nullopt, 1},
      {"detail of 12001 bytes is declined", serverRequest(14, command, commandOfDetailSize(12'001)), "turn-1",
       R"({"result":{"decision":"decline"}})"},
      {"another turn", serverRequest(15, command, followedParams(Json{{"turnId", "turn-0"}, {"command", "ls"}})), "turn-1",
       refusalReply},
      {"turn not known yet", serverRequest(16, command, followedParams(Json{{"command", "ls"}})), std::nullopt, refusalReply},
      {"another thread", serverRequest(17, command, followedParams(Json{{"threadId", "thread-2"}})), "turn-1", refusalReply},
      {"elicitation", serverRequest(18, "mcpServer/elicitation/request", followedParams(Json{{"mode", "form"}})), "turn-1",
       refusalReply},
      {"legacy approval", serverRequest(19, "applyPatchApproval", followedParams(Json{{"fileChanges", Json::object()}})),
       "turn-1", refusalReply},
      {"no params", R"({"id":20,"method":"item/commandExecution/requestApproval"})", "turn-1", refusalReply},
      {"no method", R"({"id":21,"params":{"threadId":"thread-1","turnId":"turn-1"}})", "turn-1", refusalReply},
      {"no id: nothing written", serverRequest(nullptr, command, followedParams(Json{{"command", "ls"}})), "turn-1", nullptr},
      {"questions answered", serverRequest(22, questions, followedParams(Json{{"questions", {colour, size}}})), "turn-1",
       R"({"result":{"answers":{"colour":{"answers":["Blue"]}}}})", true, Answers{{"colour", "Blue"}}, 0, 1},
      {"questions, empty answers", serverRequest(23, questions, followedParams(Json{{"questions", {colour}}})), "turn-1",
       R"({"result":{"answers":{}}})", true, Answers{}, 0, 1},
      {"questions, no answer", serverRequest(24, questions, followedParams(Json{{"questions", {colour}}})), "turn-1", refusalReply,
       true, std::nullopt, 0, 1},
      {"a secret question refuses all",
       serverRequest(25, questions, followedParams(Json{{"questions", {colour, {{"id", "pin"}, {"question", "PIN?"}, {"isSecret", true}}}}})),
       "turn-1", refusalReply, true, Answers{{"colour", "Blue"}}},
      {"a malformed question refuses all",
       serverRequest(26, questions, followedParams(Json{{"questions", {colour, {{"id", "x"}}}}})), "turn-1", refusalReply, true,
       Answers{{"colour", "Blue"}}},
      {"no questions", serverRequest(27, questions, followedParams(Json{{"questions", Json::array()}})), "turn-1", refusalReply},
      {"questions not a list", serverRequest(28, questions, followedParams(Json{{"questions", "colour"}})), "turn-1", refusalReply},
  };
  std::vector<Json> ids;
  for (const RequestCase& c : cases) {
    if (c.reply != nullptr) ids.push_back(parseJson(c.request)["id"]);
  }
  auto client = launch(ids);
  auto watchdog = client->closeAfter(Seconds(120));

  std::vector<ChatApproval> approvals;
  std::vector<std::vector<StudioPendingQuestion>> asked;
  for (const RequestCase& c : cases) {
    approvals.clear();
    asked.clear();
    const bool approves = c.approves;
    const std::optional<Answers> answers = c.answers;
    StudioCLI::ApprovalHandler onApproval = [&approvals, approves](ChatApproval approval) -> Task<bool> {
      approvals.push_back(std::move(approval));
      co_return approves;
    };
    StudioCLI::QuestionHandler onQuestions =
        [&asked, answers](std::vector<StudioPendingQuestion> questions) -> Task<std::optional<Answers>> {
      asked.push_back(std::move(questions));
      co_return answers;
    };
    const Json message = parseJson(c.request);
    blockOn(loop, client->answerServerRequest(RPCObject(message), "thread-1", c.turn, onApproval, onQuestions));
    EXPECT_EQ(static_cast<int>(approvals.size()), c.approvalsAsked) << c.name;
    EXPECT_EQ(static_cast<int>(asked.size()), c.questionsAsked) << c.name;
    if (c.reply == nullptr) continue;
    const Json echo = parseJson(blockOn(loop, client->nextLine()));
    nlohmann::json expected = sortedJson(c.reply);
    expected["id"] = sortedJson(dumpJson(message["id"]));
    EXPECT_EQ(sortedJson(dumpJson(echo["params"]["message"])), expected) << c.name;
  }
}

TEST_F(StudioCLIServerRequestTest, WhatTheUserIsShown) {
  auto client = launch({Json(1), Json(2), Json(3), Json(4)});
  auto watchdog = client->closeAfter(Seconds(120));
  std::vector<ChatApproval> approvals;
  StudioCLI::ApprovalHandler onApproval = [&approvals](ChatApproval approval) -> Task<bool> {
    approvals.push_back(std::move(approval));
    co_return true;
  };
  std::vector<StudioPendingQuestion> asked;
  StudioCLI::QuestionHandler onQuestions = [&asked](std::vector<StudioPendingQuestion> questions)
      -> Task<std::optional<Answers>> {
    asked = std::move(questions);
    co_return Answers{{"colour", "Blue"}};
  };
  const Json command = followedParams(Json{{"itemId", "call_1"},
                                   {"startedAtMs", 5},
                                   {"approvalId", "a"},
                                   {"reason", "needs /tmp"},
                                   {"command", "ls /tmp"},
                                   {"commandActions", Json::array({{{"type", "list"}, {"path", "/tmp"}}})}});
  const Json change = followedParams(Json{{"reason", "write"}});
  const Json permissions = followedParams(Json{{"permissions", {{"network", {{"enabled", true}}}}}});
  const Json questions = followedParams(Json{
      {"questions",
       Json::array({{{"id", "colour"},
                     {"header", "Colour"},
                     {"question", "Which colour?"},
                     {"options", Json::array({{{"label", "Blue"}}, {{"label", 3}}, {{"label", "Green"}}})}},
                    {{"id", "size"}, {"question", "How big?"}, {"options", Json::array({{{"text", "L"}}})}},
                    {{"id", "name"}, {"question", "Name?"}, {"isSecret", false}}})}});
  blockOn(loop, client->answerServerRequest(RPCObject(parseJson(serverRequest(1, "item/commandExecution/requestApproval",
                                                                        command))),
                                            "thread-1", std::string("turn-1"), onApproval, onQuestions));
  blockOn(loop, client->answerServerRequest(RPCObject(parseJson(serverRequest(2, "item/fileChange/requestApproval", change))),
                                            "thread-1", std::string("turn-1"), onApproval, onQuestions));
  blockOn(loop, client->answerServerRequest(
                    RPCObject(parseJson(serverRequest(3, "item/permissions/requestApproval", permissions))), "thread-1",
                    std::string("turn-1"), onApproval, onQuestions));
  blockOn(loop, client->answerServerRequest(RPCObject(parseJson(serverRequest(4, "item/tool/requestUserInput", questions))),
                                            "thread-1", std::string("turn-1"), onApproval, onQuestions));

  ASSERT_EQ(approvals.size(), 3u);
  EXPECT_EQ(approvals[0].title, "Run command?");
  EXPECT_EQ(approvals[0].kind, ChatApproval::Kind::commandExecution);
  // Pretty-printed, keys sorted at every depth, "/" as it is, ids and times
  // left out.
  EXPECT_EQ(approvals[0].detail,
            "{\n  \"command\": \"ls /tmp\",\n  \"commandActions\": [\n    {\n      \"path\": \"/tmp\",\n"
            "      \"type\": \"list\"\n    }\n  ],\n  \"reason\": \"needs /tmp\"\n}");
  EXPECT_EQ(approvals[0].threadID, std::nullopt);
  EXPECT_EQ(approvals[0].decisions, std::nullopt);
  EXPECT_EQ(approvals[1].title, "Edit files?");
  EXPECT_EQ(approvals[1].kind, ChatApproval::Kind::commandExecution);
  EXPECT_EQ(approvals[2].title, "Permission request");
  EXPECT_EQ(approvals[2].kind, ChatApproval::Kind::commandExecution);
  EXPECT_NE(approvals[0].id, approvals[1].id);

  const std::vector<StudioPendingQuestion> expected = {
      {"colour", "Which colour?", {"Blue", "Green"}}, {"size", "How big?", {}}, {"name", "Name?", {}}};
  EXPECT_EQ(asked, expected);

  // Once the client is closed, an answer cannot be written: it throws.
  client->close();
  EXPECT_THROW(blockOn(loop, client->answerServerRequest(RPCObject(parseJson(serverRequest(5, "x/y", followedParams({})))),
                                                         "thread-1", std::string("turn-1"), onApproval, onQuestions)),
               PlatformFileError);
}

}  // namespace
}  // namespace hx
