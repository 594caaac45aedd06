// The bridge with a Codex client, on the scripted app-server stand-in and
// fake sockets: the call's thread prepared as it starts (its events in
// order, the recent lines the instructions get, a failing preparation),
// the tools handing prompts to Codex, a sandbox that does not hold, and
// Codex's turns and results relayed to the owner and the model.

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_sandbox_probe.h"
#include "host/voice/host_realtime_voice_bridge.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

Json fakeHandshake() {
  return Json::array({{{"await", "initialize"}},
                      {{"reply", {{"result", {{"userAgent", "fake/1"}}}}}},
                      {{"await", "initialized"}}});
}
Json fakeNewThread() {
  return Json::array(
      {{{"await", "thread/start"}}, {{"reply", {{"result", {{"thread", {{"id", "thr"}}}}}}}}});
}
Json threadNotice(const std::string& method, Json params) {
  params["threadId"] = "thr";
  return {{"json", {{"method", method}, {"params", params}}}};
}
Json userItem(const std::string& text) {
  return {{"type", "userMessage"},
          {"id", "u-" + text},
          {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}
Json agentItem(const std::string& text) {
  return {{"type", "agentMessage"}, {"id", "a-" + text}, {"text", text}};
}
// A resumed room thread whose history page holds `turns`.
Json fakeResumed(Json turns) {
  return Json::array(
      {{{"await", "thread/resume"}},
       {{"reply", {{"result", {{"thread", {{"id", "room"}, {"historyMode", "paginated"}}}}}}}},
       {{"await", "thread/turns/list"}},
       {{"reply", {{"result", {{"data", std::move(turns)}}}}}}});
}
std::string wrapped(const std::string& prompt) {
  return "<realtime_delegation>\n<input>" + prompt + "</input>\n</realtime_delegation>";
}
const std::string kRunning =
    R"({"status":"running","message":"[BACKEND] Task started in local Codex workspace. Briefly tell the user you are checking/executing it now; authoritative results will arrive shortly prefixed with [BACKEND]."})";
const std::string kUnavailable =
    R"({"status":"unavailable","message":"[BACKEND] The workspace task was not dispatched. Ask for a concrete task or retry it in the project chat."})";

std::string describeOwnerEvent(const StudioVoiceEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Thread>) return "thread " + e.threadID;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::TemporaryThread>)
          return "temporaryThread";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::ExistingThread>) return "existingThread";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Answer>) return "answer";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::TurnStarted>)
          return "turnStarted " + e.turnID;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::TurnCompleted>)
          return "turnCompleted " + e.turnID;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Result>) return "result";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Line>)
          return "line " + e.role + " " + e.text;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Ready>) return "ready";
        return "other";
      },
      event.value);
}

class RealtimeVoiceBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CodexFeatureProbe::forgetRemembered();
    fake.features("no_such_feature");
    bridge = HostRealtimeVoiceBridge::create(
        loop,
        {.makeFactory = [this](std::shared_ptr<webrtc::AudioDevice>) { return factory; },
         .sockets = sockets,
         .deviceTimerLoop = &loop,
         .sandboxHolds = [this](std::shared_ptr<StudioCLI>, std::string workspace) -> Task<bool> {
           sandboxAsked.push_back(workspace);
           co_return sandboxHolds;
         }});
  }
  void TearDown() override { bridge->stop(); }

  // Starts the bridge on a client of the stand-in running `script`; false
  // when the start threw (kept in `failure`).
  bool start(const Json& script, StudioVoiceOptions options) {
    fake.script(script);
    client = blockOn(loop, StudioCLI::launch(loop, fake.clientOptions()));
    bool done = false;
    options.directory = folder.path().string();
    spawn(loop, "start", [this, options, &done]() -> Task<void> {
      try {
        Task<void> starting = bridge->start(
            "v=0\r\n", {}, {ThirdPartyVoicePreset::openAI, "wss://api.example/rt", "m", "", "k"},
            options, client, [this](StudioVoiceEvent e) { return note(this, std::move(e)); });
        co_await std::move(starting);
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      done = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return done; }, Seconds(60)));
    return !failure;
  }

  static Task<void> note(RealtimeVoiceBackendTest* test, StudioVoiceEvent event) {
    test->owner.push_back(std::move(event));
    co_return;
  }
  std::vector<std::string> described() const {
    std::vector<std::string> out;
    for (const auto& e : owner) out.push_back(describeOwnerEvent(e));
    return out;
  }
  Json sessionUpdate() { return sockets->last().sentJson(0)["session"]; }
  void deliver(const Json& message) {
    sockets->last().deliver(message);
    loop.runUntilIdle();
  }
  Json delegation(const std::string& id, const std::string& arguments) {
    return {{"type", "response.function_call_arguments.done"},
            {"call_id", id},
            {"name", "delegate_to_backend"},
            {"arguments", arguments}};
  }
  // The output of the answer to `id`.
  std::optional<std::string> answerTo(const std::string& id) {
    const auto& socket = sockets->last();
    for (std::size_t i = 0; i < socket.sent.size(); ++i) {
      const Json m = socket.sentJson(i);
      if (m.value("type", "") == "conversation.item.create" &&
          m["item"]["type"] == "function_call_output" && m["item"]["call_id"] == id)
        return m["item"]["output"].get<std::string>();
    }
    return std::nullopt;
  }
  // The texts of the user turns the bridge sent the model.
  std::vector<std::string> userTurns() {
    std::vector<std::string> out;
    const auto& socket = sockets->last();
    for (std::size_t i = 0; i < socket.sent.size(); ++i) {
      const Json m = socket.sentJson(i);
      if (m.value("type", "") == "conversation.item.create" && m["item"]["type"] == "message")
        out.push_back(m["item"]["content"][0]["text"]);
    }
    return out;
  }
  // The texts of the turns the client started.
  std::vector<std::string> turnsStarted() const {
    std::vector<std::string> out;
    for (const Json& m : fake.messages())
      if (m.value("method", "") == "turn/start") out.push_back(m["params"]["input"][0]["text"]);
    return out;
  }

  test::TempFolder folder;
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
  std::shared_ptr<test::FakePeerConnectionFactory> factory =
      std::make_shared<test::FakePeerConnectionFactory>(loop);
  std::shared_ptr<test::FakeWebSocketConnector> sockets =
      std::make_shared<test::FakeWebSocketConnector>(loop);
  std::shared_ptr<HostRealtimeVoiceBridge> bridge;
  std::shared_ptr<StudioCLI> client;
  bool sandboxHolds = true;
  std::vector<std::string> sandboxAsked;
  std::vector<StudioVoiceEvent> owner;
  std::exception_ptr failure;
};

TEST_F(RealtimeVoiceBackendTest, TheCallsThreadIsPreparedAndItsLinesMakeTheSessionContext) {
  const StudioRoleTexts optionLines{{"user", "From the room"}};
  struct Case {
    const char* what;
    Json script;
    std::optional<std::string> thread;
    std::vector<std::string> events;
    std::string context;  // the end of the instructions
  };
  const Json busy = Json::array(
      {{{"await", "thread/resume"}},
       {{"reply",
         {{"error", {{"code", -32600}, {"message", "thread room already has an active writer"}}}}}},
       {{"await", "thread/fork"}},
       {{"reply", {{"result", {{"thread", {{"id", "fork-1"}, {"ephemeral", true}}}}}}}},
       {{"await", "thread/turns/list"}},
       {{"reply", {{"result", {{"data", Json::array()}}}}}}});
  const Case cases[] = {
      {"a new thread",
       test::fakeActions({fakeHandshake(), fakeNewThread()}),
       std::nullopt,
       {"thread thr", "answer"},
       "## Recent Session Context\nUser: From the room"},
      {"an existing thread's lines, even beside the options'",
       test::fakeActions({fakeHandshake(),
                          fakeResumed(Json::array(
                              {{{"id", "t1"},
                                {"status", "completed"},
                                {"items", Json::array({userItem("Hi"), agentItem("Hello")})}}}))}),
       "room",
       {"thread room", "existingThread", "answer"},
       "## Recent Session Context\nUser: Hi\nAssistant: Hello"},
      {"a history without lines takes the options'",
       test::fakeActions({fakeHandshake(), fakeResumed(Json::array({{{"id", "t1"},
                                                                     {"status", "completed"},
                                                                     {"items", Json::array()}}}))}),
       "room",
       {"thread room", "existingThread", "answer"},
       "## Recent Session Context\nUser: From the room"},
      {"a thread another client writes",
       test::fakeActions({fakeHandshake(), busy}),
       "room",
       {"temporaryThread", "thread room", "existingThread", "answer"},
       "## Recent Session Context\nUser: From the room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner.clear();
    failure = nullptr;
    bridge->stop();
    SetUp();
    ASSERT_TRUE(start(c.script, {.thread = c.thread, .recentMessages = optionLines}));
    EXPECT_EQ(described(), c.events);
    const std::string instructions = sessionUpdate()["instructions"];
    EXPECT_TRUE(instructions.ends_with(c.context)) << instructions;
    EXPECT_NE(instructions.find("## Workspace Snapshot\n"), std::string::npos);
    EXPECT_TRUE(sessionUpdate().contains("tools"));
    EXPECT_TRUE(bridge->hasBackendTask());
  }
}

TEST_F(RealtimeVoiceBackendTest, AStartAfterStopClosesTheCodexClientItWasGiven) {
  bridge->stop();
  EXPECT_FALSE(start(test::fakeActions({fakeHandshake(), fakeNewThread()}), {}));
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->isClosed());
  EXPECT_TRUE(owner.empty());
  EXPECT_TRUE(sockets->connections().empty());
  for (const Json& m : fake.messages()) EXPECT_FALSE(m.value("method", "").starts_with("thread/")) << m;
}

TEST_F(RealtimeVoiceBackendTest, AFailingPreparationFailsTheStartBeforeAnyThreadEvent) {
  EXPECT_FALSE(
      start(test::fakeActions({fakeHandshake(),
                               {{"await", "thread/start"}},
                               {{"reply", {{"error", {{"code", -32000}, {"message", "no"}}}}}}}),
            {}));
  EXPECT_TRUE(owner.empty());
  EXPECT_FALSE(bridge->hasBackendTask());
  EXPECT_TRUE(sockets->connections().empty());
}

TEST_F(RealtimeVoiceBackendTest, PromptsReachCodexAsTheToolsArgumentsSayAndBlankOnesNever) {
  ASSERT_TRUE(
      start(test::fakeActions({fakeHandshake(), fakeNewThread(), {{"await", "turn/start"}}}), {}));
  deliver(delegation("c0", "  plain words \n"));
  ASSERT_TRUE(loop.runUntil([&] { return !turnsStarted().empty(); }, Seconds(30)));
  EXPECT_EQ(turnsStarted(), std::vector<std::string>{wrapped("plain words")});
  EXPECT_EQ(answerTo("c0"), kRunning);
  EXPECT_EQ(sandboxAsked, std::vector<std::string>{folder.path().string()});

  // With a turn starting, each further prompt waits as the next one.
  struct Case {
    std::string arguments;
    std::optional<std::string> waiting;  // none: not handed over
  };
  const Case cases[] = {
      {R"({"prompt":"  run tests "})", "run tests"},
      {"{}", "{}"},
      {R"( {"prompt":5} )", R"({"prompt":5})"},
      {R"({"prompt":"   "})", std::nullopt},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    StudioCLI::VoiceState& state = client->voice();
    state.queuedBackendInput.reset();
    const std::string call = "c" + std::to_string(id++);
    deliver(delegation(call, c.arguments));
    EXPECT_EQ(answerTo(call), c.waiting ? kRunning : kUnavailable);
    EXPECT_EQ(state.queuedBackendInput,
              c.waiting ? std::optional(wrapped(*c.waiting)) : std::nullopt);
  }
  EXPECT_EQ(sandboxAsked.size(), 1u);
}

TEST_F(RealtimeVoiceBackendTest,
       ASandboxThatDoesNotHoldRefusesEveryDelegationOfTheCallWithOneLine) {
  sandboxHolds = false;
  ASSERT_TRUE(start(test::fakeActions({fakeHandshake(), fakeNewThread()}), {}));
  deliver(delegation("c1", R"({"prompt":"run tests"})"));
  deliver(delegation("c2", R"({"prompt":"run them again"})"));
  EXPECT_EQ(answerTo("c1"), kUnavailable);
  EXPECT_EQ(answerTo("c2"), kUnavailable);
  EXPECT_EQ(sandboxAsked.size(), 1u);
  const std::vector<std::string> events = described();
  EXPECT_EQ(std::ranges::count(
                events, std::string("line system ") + HostRealtimeVoiceBridge::sandboxUnavailable),
            1);
  loop.runUntilIdle();
  EXPECT_TRUE(turnsStarted().empty());
}

TEST_F(RealtimeVoiceBackendTest, AToolWhoseOwnSandboxLetsAWriteOutRefusesDelegation) {
  // The stand-in's sandbox command runs the probe's write as it is; the
  // probe writes outside the workspace.
  const test::TempFolder probes;
  CodexSandboxProbe::forgetRemembered();
  bridge->stop();
  bridge = HostRealtimeVoiceBridge::create(
      loop, {.makeFactory = [this](std::shared_ptr<webrtc::AudioDevice>) { return factory; },
             .sockets = sockets,
             .deviceTimerLoop = &loop,
             .sandboxProbeFolders = {probes / "probe"}});
  ASSERT_TRUE(start(test::fakeActions({fakeHandshake(), fakeNewThread()}), {}));
  deliver(delegation("c1", R"({"prompt":"run tests"})"));
  ASSERT_TRUE(loop.runUntil([&] { return answerTo("c1").has_value(); }, Seconds(30)));
  EXPECT_EQ(answerTo("c1"), kUnavailable);
  EXPECT_EQ(CodexSandboxProbe::remembered(client->cliPath()), false);
  EXPECT_EQ(described().back(),
            std::string("line system ") + HostRealtimeVoiceBridge::sandboxUnavailable);
  EXPECT_TRUE(turnsStarted().empty());
  CodexSandboxProbe::forgetRemembered();
}

TEST_F(RealtimeVoiceBackendTest,
       CodexsTurnsReachTheOwnerAndItsResultAlsoTheModelCutToSixThousandGraphemes) {
  // "e" and a combining acute: one grapheme, two scalars.
  std::string answer;
  for (int i = 0; i < 6001; ++i) answer += "e\xCC\x81";
  std::string heard;
  for (int i = 0; i < 6000; ++i) heard += "e\xCC\x81";
  ASSERT_TRUE(start(
      test::fakeActions(
          {fakeHandshake(),
           fakeNewThread(),
           {{"await", "turn/start"}},
           threadNotice("turn/started", {{"turn", {{"id", "t1"}}}}),
           {{"await", "turn/interrupt"}},
           threadNotice(
               "item/completed",
               {{"turnId", "t1"},
                {"item", {{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", answer}}}}),
           threadNotice("turn/completed", {{"turn", {{"id", "t1"}}}})}),
      {}));
  deliver({{"type", "session.updated"}});
  deliver(delegation("c1", R"({"prompt":"summarise"})"));
  ASSERT_TRUE(loop.runUntil(
      [&] { return std::ranges::count(described(), std::string("turnStarted t1")) == 1; },
      Seconds(30)));
  EXPECT_TRUE(userTurns().empty());
  deliver({{"type", "response.function_call_arguments.done"},
           {"call_id", "i1"},
           {"name", "interrupt_backend"}});
  EXPECT_EQ(
      answerTo("i1"),
      R"({"status":"interrupted","message":"[BACKEND] Stopped the running workspace task."})");
  ASSERT_TRUE(loop.runUntil(
      [&] { return std::ranges::count(described(), std::string("turnCompleted t1")) == 1; },
      Seconds(30)));
  const auto result = std::ranges::find_if(owner, [](const auto& e) {
    return std::holds_alternative<StudioVoiceEvent::Result>(e.value);
  });
  ASSERT_NE(result, owner.end());
  EXPECT_EQ(std::get<StudioVoiceEvent::Result>(result->value).text, answer);
  EXPECT_EQ(userTurns(), std::vector<std::string>{"[BACKEND] " + heard});
  // Nothing runs any more.
  deliver({{"type", "response.function_call_arguments.done"},
           {"call_id", "i2"},
           {"name", "interrupt_backend"}});
  EXPECT_EQ(answerTo("i2"),
            R"({"status":"idle","message":"[BACKEND] No active workspace task was running."})");
}

}  // namespace
}  // namespace hx
