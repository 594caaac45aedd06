// The broker's readers of Codex's answers: live settings with their
// precedence, config edits, sandbox policies, queued-input texts, project
// filing and the running-turn look-up.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using Settings = ChatThreadLiveSettings;

Settings baseSettings() {
  Settings base;
  base.threadID = "t";
  base.model = "base-model";
  base.effort = "low";
  base.approvalPolicy = "never";
  base.sandboxMode = "read-only";
  base.permissionsProfile = "base-profile";
  base.collaborationMode = "default";
  base.cwd = "/base";
  base.goalText = "goal";
  base.activeTurnID = "turn";
  base.ownerKind = "ours";
  base.contextTokensUsed = 5;
  return base;
}

struct LiveSettingsCase {
  const char* name;
  const char* response;
  // The fields that differ from baseSettings(), as JSON (null: absent).
  const char* changed;
  std::optional<std::string> fallbackCwd = std::nullopt;
};

TEST(HostCodexBrokerReaders, LiveSettingsFollowTheirPrecedence) {
  const LiveSettingsCase cases[] = {
      {"nothing named keeps the base", R"({})", R"({})"},
      {"cwd from the thread, model from the top",
       R"({"model":"top","cwd":"/top","thread":{"cwd":"/thread","model":"inner"}})",
       R"({"model":"top","cwd":"/thread"})"},
      {"thread model when the top has none", R"({"thread":{"model":"inner"}})", R"({"model":"inner"})"},
      {"empty top model keeps the base (the thread's is not read)", R"({"model":"","thread":{"model":"inner"}})",
       R"({})"},
      {"an empty cwd is taken", R"({"cwd":""})", R"({"cwd":""})", "/fallback"},
      {"fallback cwd", R"({"cwd":7})", R"({"cwd":"/fallback"})", "/fallback"},
      {"effort, snake case in the thread", R"({"effort":3,"thread":{"reasoning_effort":"high"}})",
       R"({"effort":"high"})"},
      {"reasoningEffort before reasoning_effort", R"({"reasoning_effort":"low2","reasoningEffort":"medium"})",
       R"({"effort":"medium"})"},
      {"approval text", R"({"approval_policy":"untrusted"})", R"({"approvalPolicy":"untrusted"})"},
      {"an empty approval text is taken", R"({"approvalPolicy":""})", R"({"approvalPolicy":""})"},
      {"approval object is granular", R"({"approvalPolicy":{"granular":{}}})", R"({"approvalPolicy":"granular"})"},
      {"a thread text beats a top object", R"({"approvalPolicy":{},"thread":{"approval_policy":"never2"}})",
       R"({"approvalPolicy":"never2"})"},
      {"a thread approval_policy object is not granular", R"({"thread":{"approval_policy":{}}})", R"({})"},
      {"profile id", R"({"activePermissionProfile":{"id":"p1"},"thread":{"activePermissionProfile":{"id":"p2"}}})",
       R"({"permissionsProfile":"p1"})"},
      {"profile object without id keeps the base",
       R"({"activePermissionProfile":{"id":1},"thread":{"activePermissionProfile":{"id":"p2"}}})", R"({})"},
      {"sandbox object", R"({"sandbox":{"type":"workspaceWrite"}})", R"({"sandboxMode":"workspace-write"})"},
      {"sandboxPolicy first", R"({"sandboxPolicy":{"type":"dangerFullAccess"},"sandbox":{"type":"readOnly"}})",
       R"({"sandboxMode":"danger-full-access"})"},
      {"another type is taken as it is", R"({"sandbox_policy":{"type":"externalSandbox"}})",
       R"({"sandboxMode":"externalSandbox"})"},
      {"sandbox text", R"({"sandbox":" :workspace "})", R"({"sandboxMode":"workspace-write"})"},
      {"typeless object falls back to the text", R"({"sandboxPolicy":{},"thread":{"sandbox":"danger-full-access"}})",
       R"({"sandboxMode":"danger-full-access"})"},
      {"a profile name as sandbox text keeps the base", R"({"sandbox":"my-profile"})", R"({})"},
      {"plan mode with its model wins over the top",
       R"({"model":"top","effort":"low3",
           "collaborationMode":{"mode":"plan","settings":{"model":"planner","reasoning_effort":"xhigh"}}})",
       R"({"model":"planner","effort":"xhigh","collaborationMode":"plan"})"},
      {"an empty mode model keeps the top one",
       R"({"model":"top","collaboration_mode":{"mode":"default","settings":{"model":"","reasoningEffort":"high"}}})",
       R"({"model":"top","effort":"high","collaborationMode":"default"})"},
      {"a mode without a mode word is not used",
       R"({"collaborationMode":{"settings":{"model":"planner"}},"thread":{"collaborationMode":{"mode":"plan"}}})",
       R"({})"},
  };
  for (const LiveSettingsCase& c : cases) {
    Json expected = baseSettings().toJson();
    expected["ownerKind"] = "desktop";
    const Json changed = parseJson(c.changed);
    for (const auto& [key, value] : changed.items()) expected[key] = value;
    const Settings got =
        CodexAnswerReaders::parseLiveSettings(parseJson(c.response), baseSettings(), c.fallbackCwd, std::string("desktop"));
    EXPECT_EQ(got, Settings::fromJson(expected)) << c.name;
  }
  // The owner kind is always replaced, also by none.
  EXPECT_EQ(CodexAnswerReaders::parseLiveSettings(Json::object(), baseSettings(), std::nullopt, std::nullopt).ownerKind,
            std::nullopt);
}

TEST(HostCodexBrokerReaders, ConfigEditsChangeTheirSettings) {
  struct Case {
    const char* name;
    CodexConfigEdit edit;
    const char* changed;
  };
  const Case cases[] = {
      {"plan in any case", {.collaborationMode = "Plan"}, R"({"collaborationMode":"plan"})"},
      {"any other mode word is default", {.collaborationMode = "review"}, R"({"collaborationMode":"default"})"},
      {"canonical access sets the sandbox", {.access = ":danger-full-access"},
       R"({"sandboxMode":"danger-full-access"})"},
      {"another access text is a profile", {.access = "team-profile"}, R"({"permissionsProfile":"team-profile"})"},
      {"model, effort and approval", {.model = "m2", .effort = "high", .approval = "on-request"},
       R"({"model":"m2","effort":"high","approvalPolicy":"on-request"})"},
      {"empty texts change nothing", {.model = "", .effort = "", .access = "", .approval = "", .collaborationMode = ""},
       R"({})"},
  };
  for (const Case& c : cases) {
    Settings settings = baseSettings();
    CodexAnswerReaders::applyConfigEdit(c.edit, settings);
    Json expected = baseSettings().toJson();
    const Json changed = parseJson(c.changed);
    for (const auto& [key, value] : changed.items()) expected[key] = value;
    EXPECT_EQ(settings, Settings::fromJson(expected)) << c.name;
  }
  Settings untouched = baseSettings();
  CodexAnswerReaders::applyConfigEdit(std::nullopt, untouched);
  EXPECT_EQ(untouched, baseSettings());
}

TEST(HostCodexBrokerReaders, SandboxPoliciesOfTheBuiltInAccessModes) {
  const std::pair<const char*, const char*> cases[] = {
      {"read-only", R"({"type":"readOnly","networkAccess":false})"},
      {":read-only", R"({"type":"readOnly","networkAccess":false})"},
      {":workspace",
       R"({"type":"workspaceWrite","writableRoots":["/w/p"],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})"},
      {"danger-full-access", R"({"type":"dangerFullAccess"})"},
  };
  for (const auto& [access, policy] : cases) {
    const auto got = CodexAnswerReaders::sandboxPolicy(access, "/w/p");
    ASSERT_TRUE(got) << access;
    EXPECT_EQ(dumpJson(*got), policy) << access;
  }
  EXPECT_EQ(CodexAnswerReaders::sandboxPolicy("team-profile", "/w/p"), std::nullopt);
  EXPECT_EQ(CodexAnswerReaders::sandboxPolicy("", "/w/p"), std::nullopt);
}

TEST(HostCodexBrokerReaders, QueuedInputTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"type":"text","text":"hi"},{"type":"localImage","path":"/a.png"}])", "hi [Image]"},
      {R"([{"type":"IMAGE"},{"type":"audio"},{"type":"localAudio"}])", "[Image] [Audio] [Audio]"},
      {R"([{"type":"text","text":"  a\n"},{"type":"mention"},{"type":"text"},{"text":"x"},{"type":"text","text":" b "}])",
       "a\n  b"},
      {R"([{"type":"text","text":" "}])", "Message"},
      {R"([])", "Message"},
      {R"("hi")", ""},
      {R"([{"type":"text","text":"hi"},"x"])", ""},
  };
  for (const auto& [input, text] : cases) {
    const Json value = parseJson(input);
    EXPECT_EQ(CodexAnswerReaders::inputDisplayText(&value), text) << input;
  }
  EXPECT_EQ(CodexAnswerReaders::inputDisplayText(nullptr), "");
}

TEST(HostCodexBrokerReaders, ThreadsAreFiledUnderTheirProject) {
  const DesktopProjectAssignments assignments{
      .assignedProjectIDByThread = {{"assigned", "legacy"}, {"assigned-direct", "p2"}, {"assigned-unknown", "zz"}},
      .projectlessThreadIDs = {"loose", "assigned"},
      .appServerProjectIDByLegacyID = {{"legacy", "p1"}},
  };
  const std::map<std::string, std::string> catalogIDs = {{"p1", "C1"}, {"p2", "C2"}, {"alias", "C1"}};
  const std::map<std::string, std::string> folders = {{"/work/one", "C1"}, {"/work/two", "C2"}};
  struct Case {
    const char* name;
    Broker::RPCThreadRecord record;
    std::optional<std::string> project;
  };
  const Case cases[] = {
      {"own project id", {.id = "x", .cwd = "/work/two", .projectID = "alias"}, "C1"},
      {"unknown project id falls to the folder", {.id = "x", .cwd = "/work/two/", .projectID = "nope"}, "C2"},
      {"assignment through the legacy id", {.id = "assigned", .cwd = "/work/two"}, "C1"},
      {"assignment by itself", {.id = "assigned-direct", .cwd = "/work/one"}, "C2"},
      {"unknown assignment is none, not the folder", {.id = "assigned-unknown", .cwd = "/work/one"}, std::nullopt},
      {"projectless beats a matching folder", {.id = "loose", .cwd = "/work/one"}, std::nullopt},
      {"folder, standardized", {.id = "x", .cwd = "/work/./one/sub/.."}, "C1"},
      {"no folder", {.id = "x", .cwd = ""}, std::nullopt},
      {"other folder", {.id = "x", .cwd = "/elsewhere"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexCatalog::resolveProjectID(c.record, assignments, catalogIDs, folders), c.project) << c.name;
  }
}

TEST(HostCodexBrokerReaders, RunningTurnIsTheNewestTurnInProgress) {
  ManualEventLoop loop;
  struct Case {
    const char* name;
    const char* result;  // null: the call fails
    std::optional<std::string> turn;
  };
  const Case cases[] = {
      {"in progress", R"({"data":[{"id":"t1","status":"inProgress"}]})", "t1"},
      {"snake case, in turns", R"({"turns":[{"id":"t2","status":"IN_PROGRESS"}]})", "t2"},
      {"running", R"({"data":[{"id":"t3","status":"running"}]})", "t3"},
      {"data not a list of objects, turns read", R"({"data":[1],"turns":[{"id":"t4","status":"running"}]})", "t4"},
      {"completed", R"({"data":[{"id":"t1","status":"completed"}]})", std::nullopt},
      {"empty id", R"({"data":[{"id":"","status":"inProgress"}]})", std::nullopt},
      {"no list", R"({"data":{}})", std::nullopt},
      {"failed call", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<test::FakeRPCTransport>();
    transport->answers.push_back([&c](const test::FakeRPCTransport::Call&) -> Json {
      if (c.result == nullptr) throw std::runtime_error("Codex disconnected");
      return parseJson(c.result);
    });
    EXPECT_EQ(blockOn(loop, CodexAnswerReaders::fetchRunningTurnID("thread-1", transport)), c.turn) << c.name;
    ASSERT_EQ(transport->calls.size(), 1u);
    EXPECT_EQ(transport->calls[0].method, "thread/turns/list");
    EXPECT_EQ(dumpJson(transport->calls[0].params),
              R"({"threadId":"thread-1","limit":1,"sortDirection":"desc","itemsView":"notLoaded"})");
  }
}

TEST(HostCodexBrokerReaders, BeginTurnKeepsTheFirstNumberingAndEmitsEachTime) {
  ManualEventLoop loop;
  auto broker = Broker::create(loop);
  std::vector<Broker::TurnStarted> started;
  broker->onEvent = [&](Broker::Event event) {
    if (auto* e = std::get_if<Broker::TurnStarted>(&event)) started.push_back(*e);
  };
  Broker::ThreadState& state = brokerThreads(*broker).state("t", std::string("/w"));
  brokerQueue(*broker).scheduleFallbackQueueStart("t");
  ASSERT_TRUE(brokerQueue(*broker).isFallbackStartPending("t"));
  const Uuid client = Uuid::random();
  HostCodexBrokerTestAccess::beginTurn(*broker, "t", "turn-1", client);
  EXPECT_FALSE(brokerQueue(*broker).isFallbackStartPending("t"));
  const auto startedAt = state.turnStartedAtMs.at("turn-1");
  state.turnNextSequence["turn-1"] = 4;
  state.turnSegmentIndex["turn-1"] = 2;
  loop.advance(Seconds(3));
  HostCodexBrokerTestAccess::beginTurn(*broker, "t", "turn-1", std::nullopt);

  EXPECT_FALSE(brokerQueue(*broker).isFallbackStartPending("t"));
  EXPECT_EQ(state.turnStartedAtMs.at("turn-1"), startedAt);
  EXPECT_EQ(state.turnNextSequence.at("turn-1"), 4);
  EXPECT_EQ(state.turnSegmentIndex.at("turn-1"), 2);
  EXPECT_EQ(state.activeTurnID, "turn-1");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].clientMessageID, client);
  EXPECT_EQ(started[1].clientMessageID, std::nullopt);
  ASSERT_TRUE(started[1].settings);
  EXPECT_EQ(started[1].settings->activeTurnID, "turn-1");
  EXPECT_EQ(started[1].settings->cwd, "/w");

  // A thread never seen gets a fresh state; without onEvent nothing is
  // emitted but the state is kept.
  broker->onEvent = nullptr;
  HostCodexBrokerTestAccess::beginTurn(*broker, "new", "turn-9", std::nullopt);
  const Broker::ThreadState& fresh = brokerThreads(*broker).state("new");
  EXPECT_EQ(fresh.activeTurnID, "turn-9");
  EXPECT_EQ(fresh.turnNextSequence.at("turn-9"), 1);
  EXPECT_EQ(fresh.turnSegmentIndex.at("turn-9"), 0);
  EXPECT_EQ(fresh.turnStartedAtMs.at("turn-9"), brokerItems(*broker).nowMs());
  EXPECT_EQ(started.size(), 2u);
}

}  // namespace
}  // namespace hx
