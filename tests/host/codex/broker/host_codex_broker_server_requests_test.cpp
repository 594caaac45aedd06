// Codex's server requests as prompts and pending records: recorded requests
// of the real app-server and hand-made params for the rarer forms.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;

// The first server request with `method` in a recorded item scenario.
Json recordedServerRequest(const std::string& scenario, const std::string& method) {
  std::ifstream file(test::testData() / "codex" / "items" / (scenario + ".jsonl"));
  std::string line;
  while (std::getline(file, line)) {
    Json message = parseJson(line);
    if (message.value("method", "") == method && message.contains("id")) return message;
  }
  ADD_FAILURE() << "no " << method << " in " << scenario;
  return Json::object();
}

// A prompt in one line: kind | title | detail | command | cwd | decisions.
std::string promptLine(const ChatApproval& a) {
  std::string text =
      std::string(RawValues<ChatApproval::Kind>::table[static_cast<std::size_t>(a.kind)].second) +
      " | " + a.title + " | " + a.detail + " | " + a.command.value_or("-") + " | " +
      a.cwd.value_or("-") + " |";
  if (a.decisions) {
    for (const auto& d : *a.decisions)
      text += " " + d.id + "/" + d.label + (d.destructive ? "!" : "");
  }
  if (a.url) text += " | url " + *a.url;
  if (a.serverName) text += " | server " + *a.serverName;
  return text;
}

std::string questionLine(const ChatApproval::QuestionItem& q) {
  std::string text = q.id + " [" + q.header + "] " + q.text + " choices:";
  for (const auto& c : q.choices) text += " " + c;
  text += " details:";
  for (const auto& c : q.choiceDetails) text += " " + c.label + "=" + c.description;
  if (q.isSecret) text += " secret";
  if (q.isOptional) text += " optional";
  if (q.isBoolean) text += " boolean";
  if (q.allowCustomInput) text += " custom";
  if (!q.placeholder.empty()) text += " placeholder=" + q.placeholder;
  return text;
}

class HostCodexBrokerServerRequestsTest : public testing::Test {
 protected:
  void SetUp() override {
    broker = Broker::create(loop);
    broker->onEvent = [this](Broker::Event event) {
      const auto* requested = std::get_if<Broker::ApprovalRequested>(&event);
      ASSERT_NE(requested, nullptr);
      // Filed before it is announced.
      ASSERT_NE(brokerApprovals(*broker).records().find(requested->approval.id), nullptr);
      approvals.push_back(*requested);
    };
    transport = std::make_shared<test::FakeRPCTransport>();
    HostCodexBrokerTestAccess::setConnection(*broker, transport);
  }
  void TearDown() override { broker->stop(); }

  // Handles one request; the prompt and its record.
  std::pair<ChatApproval, Broker::PendingApprovalRecord> handle(const Json& id,
                                                                const std::string& method,
                                                                const Json& params) {
    const std::size_t before = approvals.size();
    HostCodexBrokerTestAccess::handleServerRequest(*broker, RPCValue{id}, method, RPCObject(params));
    EXPECT_EQ(approvals.size(), before + 1) << method;
    if (approvals.size() != before + 1) return {};
    const ChatApproval prompt = approvals.back().approval;
    return {prompt, *brokerApprovals(*broker).records().find(prompt.id)};
  }

  ManualEventLoop loop;
  std::shared_ptr<Broker> broker;
  std::shared_ptr<test::FakeRPCTransport> transport;
  std::vector<Broker::ApprovalRequested> approvals;
};

TEST_F(HostCodexBrokerServerRequestsTest, RecordedRequestsOfTheRealServer) {
  struct Case {
    const char* scenario;
    const char* method;
    std::string prompt;
  };
  const Case cases[] = {
      {"command-approval", "item/commandExecution/requestApproval",
       "commandExecution | Run command? | $ /bin/bash -c 'touch created-by-command.txt'\nFolder: "
       "/home/user/project | "
       "/bin/bash -c 'touch created-by-command.txt' | /home/user/project | accept/Allow once "
       "acceptWithExecpolicyAmendment_1/Always allow cancel/Cancel!"},
      {"file-change-approval", "item/fileChange/requestApproval",
       "fileChange | Edit files? | Codex wants to edit files. | - | - | accept/Allow once "
       "acceptForSession/Allow for chat decline/Deny!"},
      {"user-input", "item/tool/requestUserInput",
       "userInput | Your input | Colour: Which colour do you like? | - | - |"},
  };
  for (const Case& c : cases) {
    const Json request = recordedServerRequest(c.scenario, c.method);
    const auto [prompt, record] = handle(request["id"], c.method, request["params"]);
    EXPECT_EQ(promptLine(prompt), c.prompt) << c.scenario;
    const Json& params = request["params"];
    EXPECT_EQ(record.rpcRawID.value, request["id"]) << c.scenario;
    EXPECT_EQ(record.rpcKey, "0") << c.scenario;
    EXPECT_EQ(record.threadID, params["threadId"]) << c.scenario;
    EXPECT_EQ(prompt.threadID, params["threadId"].get<std::string>()) << c.scenario;
    EXPECT_EQ(record.turnID, params["turnId"].get<std::string>()) << c.scenario;
    EXPECT_EQ(record.itemID, "call_3") << c.scenario;
    EXPECT_EQ(record.method, c.method);
    EXPECT_EQ(record.prompt, prompt);
    EXPECT_FALSE(record.isElicitation);
    EXPECT_EQ(approvals.back().threadID, params["threadId"]);
  }
  const auto& command = *brokerApprovals(*broker).records().begin();
  EXPECT_EQ(command.second.decisionMap.at("acceptWithExecpolicyAmendment_1").value,
            recordedServerRequest(
                "command-approval",
                "item/commandExecution/requestApproval")["params"]["availableDecisions"][1]);
  const auto questions = approvals.back().approval.questions.value();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questionLine(questions[0]),
            "colour [Colour] Colour: Which colour do you like? choices: Blue Green details: "
            "Blue=The colour of the sky "
            "Green=The colour of grass custom");
  EXPECT_TRUE(transport->errors.empty());
}

TEST_F(HostCodexBrokerServerRequestsTest, HandMadeApprovalRequests) {
  brokerThreads(*broker).state("known", "/known");
  struct Case {
    const char* name;
    const char* method;
    const char* params;
    std::string prompt;
  };
  const Case cases[] = {
      {"network with protocol", "item/commandExecution/requestApproval",
       R"({"threadId":"known","networkApprovalContext":{"host":"proxyhost","protocol":"socks5"}})",
       "commandExecution | Allow network access? | Network: socks5://proxyhost | - | /known | "
       "accept/Allow once "
       "acceptForSession/Allow for chat decline/Deny!"},
      {"network without protocol", "item/commandExecution/requestApproval",
       R"({"networkApprovalContext":{"host":"proxyhost"},"reason":"Needs the proxy","cwd":"/w","command":"curl x"})",
       "commandExecution | Allow network access? | Needs the proxy\nNetwork: proxyhost\n$ curl "
       "x\nFolder: /w | curl x "
       "| /w | accept/Allow once acceptForSession/Allow for chat decline/Deny!"},
      {"writeStdin beats a network host", "item/commandExecution/requestApproval",
       R"({"kind":"WriteStdin","networkApprovalContext":{"host":"h"},"availableDecisions":["decline"]})",
       "commandExecution | Terminal input needed | Network: h | - | - | decline/Deny!"},
      {"humanCommand", "item/commandExecution/requestApproval",
       R"({"kind":"HUMANCOMMAND","command":7})",
       "commandExecution | Confirm action | Codex wants to run a command. | - | - | accept/Allow "
       "once "
       "acceptForSession/Allow for chat decline/Deny!"},
      {"nothing given, known cwd", "item/commandExecution/requestApproval",
       R"({"threadId":"known"})",
       "commandExecution | Run command? | Codex wants to run a command. | - | /known | "
       "accept/Allow once "
       "acceptForSession/Allow for chat decline/Deny!"},
      {"legacy command list", "execCommandApproval", R"({"command":["git","status"],"cwd":"/r"})",
       "commandExecution | Run command? | $ git status\nFolder: /r | git status | /r | "
       "approved/Allow once "
       "approved_for_session/Allow for chat denied/Deny! abort/Abort turn!"},
      {"legacy command text", "execCommandApproval", R"({"command":"ls -l","reason":"Look"})",
       "commandExecution | Run command? | Look\n$ ls -l | ls -l | - | approved/Allow once "
       "approved_for_session/Allow for chat denied/Deny! abort/Abort turn!"},
      {"file change with grant root", "item/fileChange/requestApproval",
       R"({"threadId":"known","reason":"Write outside","grantRoot":"/g"})",
       "fileChange | Edit files? | Write outside\nFolder: /g | - | /g | accept/Allow once "
       "acceptForSession/Allow for chat decline/Deny!"},
      {"seven files shown as five", "applyPatchApproval",
       R"({"threadId":"known","fileChanges":{"g.txt":{},"b.txt":{},"f.txt":{},"a.txt":{},"e.txt":{},"d.txt":{},"c.txt":{}}})",
       "fileChange | Apply file changes? | Files: a.txt, b.txt, c.txt, d.txt, e.txt | - | /known | "
       "approved/Allow once "
       "approved_for_session/Allow for chat denied/Deny! abort/Abort turn!"},
      {"permissions", "item/permissions/requestApproval",
       R"({"threadId":"known","reason":"More","permissions":{"fileSystem":{"write":["/a","/b"]},"network":{"enabled":true},"extra":{"x":1}}})",
       "permissions | Allow access? | More\nWrite: /a, /b\nNetwork access | - | /known | "
       "turn/Allow once "
       "session/Allow for chat decline/Deny!"},
      {"permissions, nothing readable", "item/permissions/requestApproval",
       R"({"cwd":"/c","permissions":{"fileSystem":{"write":["/a",3]},"network":{"enabled":"yes"}}})",
       "permissions | Allow access? | Folder: /c | - | /c | turn/Allow once session/Allow for chat "
       "decline/Deny!"},
  };
  for (const Case& c : cases) {
    const auto [prompt, record] =
        handle(Json("req-" + std::string(c.name)), c.method, parseJson(c.params));
    EXPECT_EQ(promptLine(prompt), c.prompt) << c.name;
    EXPECT_EQ(record.rpcKey, "req-" + std::string(c.name));
    const bool serverDecides = std::string(c.method) == "item/commandExecution/requestApproval" ||
                               std::string(c.method) == "item/fileChange/requestApproval";
    EXPECT_EQ(record.decisionMap.empty(), !serverDecides) << c.name;
    if (std::string(c.method) == "item/permissions/requestApproval") {
      ASSERT_TRUE(record.requestedPermissions) << c.name;
      EXPECT_EQ(record.requestedPermissions->value, parseJson(c.params)["permissions"]) << c.name;
    } else {
      EXPECT_FALSE(record.requestedPermissions) << c.name;
    }
  }
  EXPECT_FALSE(approvals[1].approval.threadID) << "no thread id: none in the prompt";
  EXPECT_EQ(approvals[1].threadID, "");
}

TEST_F(HostCodexBrokerServerRequestsTest, QuestionsAndElicitations) {
  const Json questions = parseJson(R"([
    {"header":"No id","question":"Dropped?"},
    {"id":"branch","header":"Branch","question":"Which one?","isSecret":true,
     "options":[{"label":"main"},{"description":"no label"},{"label":"dev","description":"Development"}]},
    {"id":"plain","question":"Anything?","isOther":true}
  ])");
  const auto [input, inputRecord] =
      handle(Json(3), "item/tool/requestUserInput",
             Json{{"threadId", "t"}, {"callId", "c1"}, {"questions", questions}});
  EXPECT_EQ(promptLine(input), "userInput | Your input | Branch: Which one?\nAnything? | - | - |");
  EXPECT_EQ(inputRecord.itemID, "c1");
  ASSERT_TRUE(input.questions);
  std::vector<std::string> asked;
  for (const auto& q : *input.questions) asked.push_back(questionLine(q));
  EXPECT_EQ(asked, (std::vector<std::string>{"branch [Branch] Branch: Which one? choices: main dev "
                                             "details: main= dev=Development secret",
                                             "plain [] Anything? choices: details: custom"}));
  EXPECT_FALSE(input.decisions);

  const Json form = parseJson(R"({"serverName":"Tracker","message":"Sign in","requestedSchema":{
    "required":["b"],
    "properties":{
      "b":{"type":"boolean","title":"Remember","description":"Keep me signed in","default":true},
      "a":{"format":"PASSWORD"},
      "c":{"type":"Integer","enum":["1","2"],"enumNames":["One","2"],"default":7}}}})");
  const auto [formPrompt, formRecord] = handle(Json(4), "mcpServer/elicitation/request", form);
  EXPECT_EQ(promptLine(formPrompt),
            "elicitationForm | Tracker needs input | Sign in | - | - | accept/Submit "
            "decline/Decline! cancel/Cancel! | "
            "server Tracker");
  asked.clear();
  for (const auto& q : formPrompt.questions.value()) asked.push_back(questionLine(q));
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "a [a] a choices: details: secret optional custom",
                       "b [Remember] Remember: Keep me signed in choices: details: boolean custom "
                       "placeholder=true",
                       "c [c] c choices: 1 2 details: 1=One 2= optional placeholder=7"}));
  EXPECT_EQ(
      formRecord.elicitationFieldKinds,
      (std::map<std::string, std::string>{{"a", "string"}, {"b", "boolean"}, {"c", "integer"}}));
  EXPECT_TRUE(formRecord.isElicitation);
  EXPECT_TRUE(formRecord.decisionMap.empty());

  const auto [bare, bareRecord] =
      handle(Json(5), "mcpServer/elicitation/request", Json{{"description", "Why"}});
  EXPECT_EQ(promptLine(bare),
            "elicitationForm | MCP Server needs input | Why | - | - | accept/Submit "
            "decline/Decline! cancel/Cancel! | server MCP Server");
  EXPECT_TRUE(bare.questions.value().empty());

  const auto [url, urlRecord] = handle(Json(6), "mcpServer/elicitation/request",
                                       Json{{"serverName", "Docs"},
                                            {"mode", "URL"},
                                            {"url", "https://example.test/auth"},
                                            {"challenge", "ABCD"}});
  EXPECT_EQ(
      promptLine(url),
      "elicitationURL | Docs authorization | ABCD\nhttps://example.test/auth | - | - | "
      "accept/Confirm decline/Deny! cancel/Cancel! | url https://example.test/auth | server Docs");
  EXPECT_TRUE(urlRecord.isElicitation);
  EXPECT_TRUE(urlRecord.elicitationFieldKinds.empty());
  EXPECT_FALSE(url.questions);

  const auto [verify, verifyRecord] =
      handle(Json(7.5), "mcpServer/elicitation/request",
             Json{{"mode", "openai/userVerification"}, {"title", "Verify"}});
  EXPECT_EQ(promptLine(verify),
            "elicitationURL | Verify | Approve authorization for MCP Server. | - | - | "
            "accept/Confirm decline/Deny! cancel/Cancel! | server MCP Server");
  EXPECT_EQ(verifyRecord.rpcKey, "7.5");
}

TEST_F(HostCodexBrokerServerRequestsTest, OtherRequestsAreRefusedAtOnce) {
  HostCodexBrokerTestAccess::handleServerRequest(*broker, RPCValue{Json(7)}, "item/other",
                                                 RPCObject(Json{{"threadId", "t"}}));
  ASSERT_EQ(transport->errors.size(), 1u);
  EXPECT_EQ(transport->errors[0].id, Json(7));
  EXPECT_EQ(transport->errors[0].result,
            (Json{{"code", -32601}, {"message", "Unsupported server request: item/other"}}));
  EXPECT_TRUE(approvals.empty());
  EXPECT_EQ(brokerApprovals(*broker).records().size(), 0u);

  // A repeated id gets a record of its own.
  handle(Json(1), "execCommandApproval", Json::object());
  handle(Json(1), "execCommandApproval", Json::object());
  EXPECT_EQ(brokerApprovals(*broker).records().size(), 2u);
  EXPECT_NE(brokerApprovals(*broker).find("1"), nullptr);
  EXPECT_EQ(brokerApprovals(*broker).find("2"), nullptr);
}

}  // namespace
}  // namespace hx
