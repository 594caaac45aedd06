// Approval prompts' buttons and the responses answers send back, on a
// recording transport.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using Option = ChatApproval::DecisionOption;
using Answers = std::map<std::string, std::string>;

std::string optionsText(const Broker::ApprovalOptions& made) {
  std::string text;
  for (const Option& o : made.options) text += o.id + "|" + o.label + (o.destructive ? "|!" : "") + " ";
  text += "=>";
  for (const auto& [id, value] : made.decisionMap) text += " " + id + ":" + dumpJson(value.value);
  return text;
}

TEST(HostCodexBrokerApprovals, OptionsFromTheOfferedDecisions) {
  const std::string defaults =
      R"(accept|Allow once acceptForSession|Allow for chat decline|Deny|! => accept:"accept" acceptForSession:"acceptForSession" decline:"decline")";
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, defaults},
      {"[]", defaults},
      {R"("accept")", defaults},
      {R"(["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","x"]}},{}])",
       R"(accept|Allow once acceptWithExecpolicyAmendment_1|Always allow custom_2_2|Allow => accept:"accept" acceptWithExecpolicyAmendment_1:{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","x"]}} custom_2_2:{})"},
      {R"(["decline","cancel",5,{"applyNetworkPolicyAmendment":{"host":"a"},"second":1},"other",{}])",
       R"(decline|Deny|! cancel|Cancel|! applyNetworkPolicyAmendment_3|Allow and update other|other custom_5_5|Allow => applyNetworkPolicyAmendment_3:{"applyNetworkPolicyAmendment":{"host":"a"},"second":1} cancel:"cancel" custom_5_5:{} decline:"decline" other:"other")"},
      {R"(["accept","accept"])", R"(accept|Allow once accept|Allow once => accept:"accept")"},
  };
  for (const auto& [offered, expected] : cases) {
    std::optional<Json> value;
    if (offered != nullptr) value = parseJson(offered);
    EXPECT_EQ(optionsText(CodexApprovals::decisionChoices(value ? &*value : nullptr)), expected)
        << (offered ? offered : "absent");
  }
}

TEST(HostCodexBrokerApprovals, EnumChoicesPairValuesWithTheirNames) {
  const auto choices = CodexApprovals::enumChoices({"a", "b", "c"}, {"Apple", "b"});
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0], (ChatApproval::ChoiceOption{"a", "Apple"}));
  EXPECT_EQ(choices[1], (ChatApproval::ChoiceOption{"b", ""}));
  EXPECT_TRUE(CodexApprovals::enumChoices({"a"}, {}).empty());
}

// A pending record as the server-request handling files it.
Broker::PendingApprovalRecord pendingRecord(const std::string& method, const char* availableDecisions = nullptr) {
  Broker::PendingApprovalRecord r;
  r.id = Uuid::random();
  r.rpcRawID = RPCValue{Json(7)};
  r.rpcKey = "7";
  r.threadID = "thread-1";
  r.method = method;
  r.prompt.id = r.id;
  std::vector<Option> decisions;
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    std::optional<Json> offered;
    if (availableDecisions != nullptr) offered = parseJson(availableDecisions);
    auto made = CodexApprovals::decisionChoices(offered ? &*offered : nullptr);
    decisions = made.options;
    r.decisionMap = made.decisionMap;
  } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
    decisions = {{"approved", "Allow once"}, {"approved_for_session", "Allow for chat"}, {"denied", "Deny", true},
                 {"abort", "Abort turn", true}};
  } else if (method == "item/permissions/requestApproval") {
    decisions = {{"turn", "Allow once"}, {"session", "Allow for chat"}, {"decline", "Deny", true}};
    if (availableDecisions != nullptr) decisions = {{"turn", "Allow once"}, {"decline", "Deny", true}};
  } else if (method == "mcpServer/elicitation/request") {
    decisions = {{"accept", "Submit"}, {"decline", "Decline", true}, {"cancel", "Cancel", true}};
    r.isElicitation = true;
  }
  if (!decisions.empty()) r.prompt.decisions = decisions;
  return r;
}

struct AnswerCase {
  const char* name;
  Broker::PendingApprovalRecord record;
  std::optional<std::string> decision;
  std::optional<bool> accepted;
  std::optional<Answers> answers;
  const char* result;
};

class HostCodexBrokerAnswerTest : public testing::Test {
 protected:
  void SetUp() override {
    broker = Broker::create(loop);
    broker->onEvent = [this](Broker::Event event) {
      if (auto* closed = std::get_if<Broker::ApprovalClosed>(&event)) this->closed.push_back(*closed);
    };
    HostCodexBrokerTestAccess::setConnection(*broker, transport);
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeRPCTransport> transport = std::make_shared<test::FakeRPCTransport>();
  std::shared_ptr<Broker> broker;
  std::vector<Broker::ApprovalClosed> closed;
};

constexpr const char* realOffer =
    R"(["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","x"]}},"cancel"])";

Broker::PendingApprovalRecord permissionsRecord(bool withPermissions, bool sessionOffered = true) {
  auto r = pendingRecord("item/permissions/requestApproval", sessionOffered ? nullptr : "turn-only");
  if (withPermissions) r.requestedPermissions = RPCValue{parseJson(R"({"network":{"enabled":true}})")};
  return r;
}

Broker::PendingApprovalRecord formRecord(std::map<std::string, std::string> kinds) {
  auto r = pendingRecord("mcpServer/elicitation/request");
  r.elicitationFieldKinds = std::move(kinds);
  return r;
}

TEST_F(HostCodexBrokerAnswerTest, EachMethodGetsItsResponse) {
  const std::string command = "item/commandExecution/requestApproval";
  const std::map<std::string, std::string> form = {{"age", "integer"}, {"name", "string"}, {"ok", "boolean"}};
  const std::map<std::string, std::string> typed = {{"count", "number"}, {"list", "array"}, {"n", "integer"}};
  const AnswerCase cases[] = {
      // Command and file-change approvals.
      {"defaults, accept flag", pendingRecord(command), std::nullopt, true, std::nullopt, R"({"decision":"accept"})"},
      {"defaults, no flag", pendingRecord(command), std::nullopt, std::nullopt, std::nullopt, R"({"decision":"decline"})"},
      {"defaults, cancel goes out unchanged", pendingRecord(command), "cancel", true, std::nullopt,
       R"({"decision":"cancel"})"},
      {"defaults, offered acceptForSession", pendingRecord(command), "acceptForSession", false, std::nullopt,
       R"({"decision":"acceptForSession"})"},
      {"amendment goes back whole", pendingRecord(command, realOffer), "acceptWithExecpolicyAmendment_1", false,
       std::nullopt, R"({"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","x"]}}})"},
      {"not offered: the accept flag decides", pendingRecord(command, realOffer), "acceptForSession", true, std::nullopt,
       R"({"decision":"accept"})"},
      {"not offered, no flag", pendingRecord(command, realOffer), "acceptForSession", false, std::nullopt,
       R"({"decision":"decline"})"},
      {"decline refuses although not offered", pendingRecord(command, realOffer), "decline", true, std::nullopt,
       R"({"decision":"decline"})"},
      {"an empty decision is none", pendingRecord(command, realOffer), "", true, std::nullopt, R"({"decision":"accept"})"},
      {"file change accepted", pendingRecord("item/fileChange/requestApproval"), "accept", false, std::nullopt,
       R"({"decision":"accept"})"},
      // Legacy approvals.
      {"legacy acceptForSession", pendingRecord("applyPatchApproval"), "acceptForSession", false, std::nullopt,
       R"({"decision":"approved_for_session"})"},
      {"legacy offered abort", pendingRecord("applyPatchApproval"), "abort", true, std::nullopt,
       R"({"decision":"abort"})"},
      {"legacy accept", pendingRecord("execCommandApproval"), "accept", false, std::nullopt,
       R"({"decision":"approved"})"},
      {"legacy cancel", pendingRecord("execCommandApproval"), "cancel", true, std::nullopt, R"({"decision":"abort"})"},
      {"legacy decline", pendingRecord("execCommandApproval"), "decline", true, std::nullopt,
       R"({"decision":"denied"})"},
      {"legacy flag", pendingRecord("execCommandApproval"), std::nullopt, true, std::nullopt,
       R"({"decision":"approved"})"},
      {"legacy no flag", pendingRecord("execCommandApproval"), std::nullopt, false, std::nullopt,
       R"({"decision":"denied"})"},
      {"legacy unknown word, flag", pendingRecord("execCommandApproval"), "approved_forever", true, std::nullopt,
       R"({"decision":"approved"})"},
      // Permissions.
      {"permissions for the session", permissionsRecord(true), "session", false, std::nullopt,
       R"({"permissions":{"network":{"enabled":true}},"scope":"session"})"},
      {"permissions acceptForSession", permissionsRecord(true), "acceptForSession", false, std::nullopt,
       R"({"permissions":{"network":{"enabled":true}},"scope":"session"})"},
      {"permissions declined", permissionsRecord(true), "decline", true, std::nullopt,
       R"({"permissions":{},"scope":"turn"})"},
      {"permissions, flag only", permissionsRecord(true), std::nullopt, true, std::nullopt,
       R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
      {"permissions without an object", permissionsRecord(false), "turn", false, std::nullopt,
       R"({"permissions":{},"scope":"turn"})"},
      {"permissions, empty decision refuses", permissionsRecord(true), "", true, std::nullopt,
       R"({"permissions":{},"scope":"turn"})"},
      {"permissions, unknown word: the flag", permissionsRecord(true), "always", true, std::nullopt,
       R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
      {"permissions, unknown word, no flag", permissionsRecord(true), "always", false, std::nullopt,
       R"({"permissions":{},"scope":"turn"})"},
      {"session not offered: the turn only", permissionsRecord(true, false), "session", true, std::nullopt,
       R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
      // Questions.
      {"one answered question", pendingRecord("item/tool/requestUserInput"), std::nullopt, true, Answers{{"q", "Blue"}},
       R"({"answers":{"q":{"answers":["Blue"]}}})"},
      {"no answers", pendingRecord("item/tool/requestUserInput"), std::nullopt, true, std::nullopt, R"({"answers":{}})"},
      // Elicitations.
      {"form typed", formRecord(form), "accept", false, Answers{{"age", "42 "}, {"ok", "YES"}, {"name", "  "}},
       R"({"action":"accept","content":{"age":42,"name":"  ","ok":true},"_meta":null})"},
      {"form answers that do not fit", formRecord(form), "accept", false,
       Answers{{"age", "4.5"}, {"ok", "maybe"}, {"name", ""}},
       R"({"action":"accept","content":{},"_meta":null})"},
      {"form without answers, by the flag", formRecord(form), std::nullopt, true, std::nullopt,
       R"({"action":"accept","content":{},"_meta":null})"},
      {"form numbers", formRecord(typed), "accept", false,
       Answers{{"count", " +1.5e3"}, {"n", "-9223372036854775808"}, {"list", " "}},
       R"({"action":"accept","content":{"count":1500.0,"n":-9223372036854775808},"_meta":null})"},
      {"form numbers out of range", formRecord(typed), "accept", false,
       Answers{{"count", "inf"}, {"n", "9223372036854775808"}, {"list", "[1]"}},
       R"({"action":"accept","content":{"list":"[1]"},"_meta":null})"},
      {"form declined", formRecord(form), "decline", true, Answers{{"age", "1"}},
       R"({"action":"decline","content":null,"_meta":null})"},
      {"form cancelled", formRecord(form), "cancel", true, std::nullopt,
       R"({"action":"cancel","content":null,"_meta":null})"},
      {"form, unknown word without flag", formRecord(form), "submit", false, std::nullopt,
       R"({"action":"decline","content":null,"_meta":null})"},
      {"URL mode accepted", formRecord({}), "accept", false, std::nullopt,
       R"({"action":"accept","content":null,"_meta":null})"},
      // Anything else.
      {"other method ignores the decision", pendingRecord("item/other/requestApproval"), "acceptForSession", true,
       std::nullopt, R"({"decision":"accept"})"},
      {"other method without flag", pendingRecord("item/other/requestApproval"), "accept", false, std::nullopt,
       R"({"decision":"decline"})"},
  };
  for (const AnswerCase& c : cases) {
    transport->responses.clear();
    closed.clear();
    brokerApprovals(*broker).records().tryEmplace(c.record.id, c.record);
    EXPECT_EQ(broker->answerApproval(c.record.id, c.decision, c.accepted, c.answers), "thread-1") << c.name;
    ASSERT_EQ(transport->responses.size(), 1u) << c.name;
    EXPECT_EQ(transport->responses[0].id, Json(7)) << c.name;
    EXPECT_EQ(dumpJson(transport->responses[0].result), c.result) << c.name;
    ASSERT_EQ(closed.size(), 1u) << c.name;
    EXPECT_EQ(closed[0], (Broker::ApprovalClosed{"thread-1", c.record.id})) << c.name;
    EXPECT_FALSE(brokerApprovals(*broker).records().contains(c.record.id)) << c.name;
  }
}

TEST_F(HostCodexBrokerAnswerTest, AnsweredOnceAndClosedWithoutAConnection) {
  auto first = pendingRecord("item/commandExecution/requestApproval");
  first.rpcRawID = RPCValue{Json("req-a")};
  brokerApprovals(*broker).records().tryEmplace(first.id, first);
  EXPECT_EQ(broker->answerApproval(first.id, "accept", true, std::nullopt), "thread-1");
  EXPECT_EQ(broker->answerApproval(first.id, "accept", true, std::nullopt), std::nullopt);
  ASSERT_EQ(transport->responses.size(), 1u);
  EXPECT_EQ(transport->responses[0].id, Json("req-a"));  // a string id stays a string
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(broker->answerApproval(Uuid::random(), "accept", true, std::nullopt), std::nullopt);
  EXPECT_EQ(closed.size(), 1u);

  // A dead connection: the prompt closes, nothing is sent.
  transport->alive = false;
  const auto second = pendingRecord("item/commandExecution/requestApproval");
  brokerApprovals(*broker).records().tryEmplace(second.id, second);
  EXPECT_EQ(broker->answerApproval(second.id, "accept", true, std::nullopt), "thread-1");
  EXPECT_EQ(transport->responses.size(), 1u);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1].approvalID, second.id);
  EXPECT_FALSE(brokerApprovals(*broker).records().contains(second.id));

  // No connection at all.
  HostCodexBrokerTestAccess::setConnection(*broker, nullptr);
  const auto third = pendingRecord("item/tool/requestUserInput");
  brokerApprovals(*broker).records().tryEmplace(third.id, third);
  EXPECT_EQ(broker->answerApproval(third.id, std::nullopt, std::nullopt, Answers{{"q", "x"}}), "thread-1");
  EXPECT_EQ(closed.size(), 3u);
  EXPECT_TRUE(brokerApprovals(*broker).records().empty());
}

}  // namespace
}  // namespace hx
