// Codex's own realtime voice on a per-job client against a scripted
// app-server: what each notification and sideband report makes of the call,
// the messages the client writes, stopping, typed text, and the state every
// end leaves behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/platform_file_error.h"
#include "core/codec/codec_error.h"
#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_feature_probe.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

std::string describeVoiceEvent(const StudioVoiceEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Thread>) return "thread " + e.threadID;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::ExistingThread>) return "existingThread";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Answer>) return "answer " + e.sdp;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::IceCandidate>) return "iceCandidate";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Line>) return "line " + e.role + ": " + e.text;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::TurnStarted>) return "turnStarted " + e.turnID;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Result>) return "result " + e.text + " @" + e.turnID.value_or("-");
        if constexpr (std::is_same_v<E, StudioVoiceEvent::TurnCompleted>) return "turnCompleted " + e.turnID;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Failed>) return "failed " + e.text;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::TemporaryThread>) return "temporaryThread";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Ready>) return "ready";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Closed>) return "closed";
        return "?";
      },
      event.value);
}

const char* voiceErrorName(StudioVoiceError::Kind kind) {
  switch (kind) {
    case StudioVoiceError::Kind::usageLimit: return "usageLimit";
    case StudioVoiceError::Kind::account: return "account";
    case StudioVoiceError::Kind::protocolVersion: return "protocolVersion";
    case StudioVoiceError::Kind::connection: return "connection";
    case StudioVoiceError::Kind::provider: return "provider";
    case StudioVoiceError::Kind::busyThread: return "busyThread";
  }
  return "?";
}

Json voiceHandshake() {
  return Json::array({{{"await", "initialize"}}, {{"reply", {{"result", {{"userAgent", "fake/1"}}}}}},
                      {{"await", "initialized"}}});
}

Json scriptedReply(const std::string& method, const Json& reply) { return Json::array({{{"await", method}}, {{"reply", reply}}}); }

// A notification of the call's thread (or of `thread`; null leaves it out).
Json voiceNote(const std::string& method, Json params = Json::object(), const Json& thread = "thr") {
  if (!thread.is_null()) params["threadId"] = thread;
  return {{"json", {{"method", method}, {"params", params}}}};
}

Json turnNote(const std::string& method, const std::string& turn) { return voiceNote(method, {{"turn", {{"id", turn}}}}); }

Json agentMessage(const std::string& text, const Json& phase, const std::string& turn = "t1") {
  Json item = {{"type", "agentMessage"}, {"id", "m"}, {"text", text}};
  if (!phase.is_null()) item["phase"] = phase;
  return voiceNote("item/completed", {{"item", item}, {"turnId", turn}});
}

enum class Opening { created, existing, forked };

// How a call went: its events, what the handler noted, how it ended.
struct CallRecord {
  std::vector<std::string> events;
  std::vector<std::string> notes;
  std::optional<std::string> outcome;
};

using EventAction = std::function<void(StudioCLI& client, CallRecord& record)>;

struct VoiceCase {
  const char* name;
  bool monitor = true;
  Opening opening = Opening::created;
  // A server that shrugs off SIGTERM, so that it still reads what follows
  // a stop of the server.
  bool stubborn = false;
  // What the app-server does before the opening.
  Json beforeOpening = Json::array();
  std::optional<std::string> title;
  // What the app-server does once it read "thread/realtime/start".
  Json afterStart = Json::array();
  // Run by the handler at an event (by its description).
  std::map<std::string, EventAction> actions = {};
  // When it holds, the test makes the marker "observed" (awaitFile).
  std::function<bool(StudioCLI&)> observed = {};
  std::vector<std::string> events = {};
  std::string outcome = "returned";
  // Voice messages, in order: "voice-start", "voice-name <name>", "voice-stop",
  // "voice-text <text>", "refusal <id>".
  std::vector<std::string> written = {"voice-start"};
  std::vector<std::string> notes = {};
};

class StudioCLIVoiceTest : public testing::Test {
 protected:
  void SetUp() override {
    CodexFeatureProbe::forgetRemembered();
    // A feature list the probe remembers: each launch then starts the fake
    // once, not twice.
    fake.features("no_such_feature");
  }

  std::string marker(const std::string& name) const { return (folder / ("marker-" + name)).string(); }
  void touch(const std::string& name) const { std::ofstream(marker(name)) << "x"; }
  Json awaitMarker(const std::string& name) const { return {{"awaitFile", marker(name)}}; }

  Json opening(Opening kind, const Json& turns = Json::array({{{"id", "t0"}, {"items", Json::array()}}})) const {
    const Json history = scriptedReply("thread/turns/list", {{"result", {{"data", turns}}}});
    switch (kind) {
      case Opening::created:
        return test::fakeActions({voiceHandshake(), scriptedReply("thread/start", {{"result", {{"thread", {{"id", "thr"}}}}}})});
      case Opening::existing:
        return test::fakeActions(
            {voiceHandshake(),
             scriptedReply("thread/resume", {{"result", {{"thread", {{"id", "thr"}, {"historyMode", "paginated"}}}}}}),
             history});
      case Opening::forked:
        return test::fakeActions(
            {voiceHandshake(),
             scriptedReply("thread/resume",
                    {{"error", {{"code", -32600}, {"message", "thread thr already has an active writer"}}}}),
             scriptedReply("thread/fork", {{"result", {{"thread", {{"id", "fork"}, {"ephemeral", true}}}}}}), history});
    }
    return Json::array();
  }

  std::shared_ptr<StudioCLI> launch(const Json& script, bool monitor) {
    std::filesystem::remove(folder / "messages.jsonl");
    for (const char* name : {"observed", "answered", "ready"}) std::filesystem::remove(marker(name));
    fake.script(script);
    StudioCLI::Options o = fake.clientOptions();
    o.monitorSideband = monitor;
    o.openAIProvider = true;
    return blockOn(loop, StudioCLI::launch(loop, o));
  }

  StudioVoiceOptions voiceOptions(Opening kind, std::optional<std::string> title) const {
    StudioVoiceOptions options;
    options.projectName = "App";
    options.directory = folder.path().string();
    if (kind != Opening::created) options.thread = "thr";
    options.title = std::move(title);
    options.recentMessages = {{"user", "earlier words"}};
    return options;
  }

  // Starts the call; every event is recorded, then its action runs.
  std::shared_ptr<CallRecord> start(const std::shared_ptr<StudioCLI>& client, StudioVoiceOptions options,
                                    std::map<std::string, EventAction> actions = {}) {
    auto record = std::make_shared<CallRecord>();
    std::weak_ptr<StudioCLI> weak = client;
    StudioVoiceEventHandler onEvent = [record, weak, actions](StudioVoiceEvent event) -> Task<void> {
      const std::string description = describeVoiceEvent(event);
      record->events.push_back(description);
      auto client = weak.lock();
      if (auto it = actions.find(description); client && it != actions.end()) it->second(*client, *record);
      co_return;
    };
    spawn(loop, "voice call",
          [record, client, options = std::move(options), onEvent = std::move(onEvent)]() -> Task<void> {
            try {
              const std::string offer = "offer-sdp";
              co_await client->startVoice(options, offer, onEvent);
              record->outcome = "returned";
            } catch (const StudioVoiceError& error) {
              record->outcome = voiceErrorName(error.kind());
              if (error.retryAt()) *record->outcome += " " + *error.retryAt();
            } catch (const PlatformFileError& error) {
              record->outcome = error.code() == PlatformFileError::Code::fileReadCorruptFile ? "corrupt" : "read";
            } catch (const DecodeError&) {
              record->outcome = "decode";
            }
          });
    return record;
  }

  // The voice messages the app-server read, described; checks the rules
  // every one of them keeps.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const Json& m : fake.messages()) {
      EXPECT_FALSE(m.contains("jsonrpc")) << m.dump();
      if (!m.contains("method") && m.contains("error")) {
        out.push_back("refusal " + m["id"].dump());
        continue;
      }
      if (!m.contains("id") || !m["id"].is_string()) continue;
      const std::string id = m["id"];
      if (id.starts_with("voice-text-")) {
        EXPECT_TRUE(Uuid::parse(id.substr(11))) << id;
        EXPECT_EQ(m["method"], "turn/start");
        EXPECT_EQ(m["params"]["threadId"], "thr");
        EXPECT_EQ(m["params"]["input"][0]["text_elements"], Json::array());
        out.push_back("voice-text " + m["params"]["input"][0]["text"].get<std::string>());
      } else if (id == "voice-name") {
        EXPECT_EQ(m["method"], "thread/name/set");
        out.push_back("voice-name " + m["params"]["name"].get<std::string>() + " for " +
                      m["params"]["threadId"].get<std::string>());
      } else if (id == "voice-stop") {
        EXPECT_EQ(m["method"], "thread/realtime/stop");
        out.push_back("voice-stop");
      } else if (id == "voice-start") {
        EXPECT_EQ(m["method"], "thread/realtime/start");
        out.push_back("voice-start");
      }
    }
    return out;
  }

  // The params of the "thread/realtime/start" read.
  std::optional<Json> startParams() const {
    for (const Json& m : fake.messages())
      if (m.value("method", "") == "thread/realtime/start") return m["params"];
    return std::nullopt;
  }

  void expectEndState(StudioCLI& client, const std::string& name) {
    EXPECT_FALSE(client.voice().readyForText) << name;
    EXPECT_FALSE(client.hasVoiceStream()) << name;
    EXPECT_FALSE(client.voiceStopWatchdogPending()) << name;
  }

  // Runs the call to its end, making the "observed" marker when asked.
  void finish(StudioCLI& client, const CallRecord& record, const std::function<bool(StudioCLI&)>& observed,
              const std::string& name) {
    bool touched = false;
    const auto due = [&] { return observed && !touched && observed(client); };
    while (!record.outcome) {
      ASSERT_TRUE(loop.runUntil([&] { return record.outcome || due(); }, Seconds(30))) << name;
      if (due()) {
        touch("observed");
        touched = true;
      }
    }
  }

  test::TempFolder folder;
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
};

TEST_F(StudioCLIVoiceTest, SessionCases) {
  const Json started = voiceNote("thread/realtime/started", {{"version", "v3"}});
  const Json closed = voiceNote("thread/realtime/closed", {{"reason", "requested"}});
  const Json connected = {{"stderr", "INFO realtime websocket connected\n"}};
  const auto touchOn = [this](const std::string& name) -> EventAction {
    return [this, name](StudioCLI&, CallRecord&) { touch(name); };
  };
  const VoiceCase cases[] = {
      {.name = "monitoring: the start alone is not ready; the sideband's report then is",
       .afterStart = test::fakeActions({started, voiceNote("thread/realtime/sdp", {{"sdp", "answer-sdp"}}),
                                        awaitMarker("answered"), connected, awaitMarker("ready"), closed}),
       .actions = {{"answer answer-sdp", touchOn("answered")}, {"ready", touchOn("ready")}},
       .events = {"answer answer-sdp", "thread thr", "ready", "closed"}},
      {.name = "not monitoring: ready at the start",
       .monitor = false,
       .afterStart = test::fakeActions({started, closed}),
       .events = {"thread thr", "ready", "closed"}},
      {.name = "a sideband report before the stream is replayed first",
       .beforeOpening = test::fakeActions({connected, awaitMarker("observed")}),
       .afterStart = test::fakeActions({started, closed}),
       .observed = [](StudioCLI& client) { return client.sidebandConnectedObserved(); },
       .events = {"thread thr", "ready", "closed"}},
      {.name = "an item added after the start makes it ready",
       .afterStart = test::fakeActions(
           {voiceNote("thread/realtime/itemAdded"), started, voiceNote("thread/realtime/itemAdded"), closed}),
       .events = {"thread thr", "ready", "closed"}},
      {.name = "the session-started item counts as the start; frames with a transcript as life",
       .afterStart = test::fakeActions(
           {voiceNote("thread/realtime/item/started", {{"item", {{"type", "realtimeSessionStarted"}}}}),
            voiceNote("thread/realtime/item/completed", {{"item", {{"type", "frame"}, {"channels", {{"audio", {}}}}}}}),
            voiceNote("thread/realtime/item/completed",
                 {{"item", {{"type", "frame"}, {"channels", {{"voice_transcript", Json::object()}}}}}}),
            closed}),
       .events = {"thread thr", "ready", "closed"}},
      {.name = "a turn before the start announces and names the thread only",
       .title = "Voice chat",
       .afterStart = test::fakeActions({turnNote("turn/started", "t1"), started, turnNote("turn/completed", "t1"),
                                        closed}),
       .events = {"thread thr", "turnStarted t1", "turnCompleted t1", "closed"},
       .written = {"voice-start", "voice-name Voice chat for thr"}},
      {.name = "thread and ready once, whatever follows",
       .monitor = false,
       .title = "Voice chat",
       .afterStart = test::fakeActions({started, started, voiceNote("thread/realtime/itemAdded"),
                                        turnNote("turn/started", "t1"), turnNote("turn/completed", "t1"),
                                        voiceNote("thread/realtime/item/started", {{"item", {{"type", "realtimeSessionStarted"}}}}),
                                        closed}),
       .events = {"thread thr", "ready", "turnStarted t1", "turnCompleted t1", "closed"},
       .written = {"voice-start", "voice-name Voice chat for thr"}},
      {.name = "an existing thread is never named",
       .monitor = false,
       .opening = Opening::existing,
       .title = "Voice chat",
       .afterStart = test::fakeActions({started, closed}),
       .events = {"existingThread", "thread thr", "ready", "closed"}},
      {.name = "an empty title names nothing",
       .monitor = false,
       .title = "",
       .afterStart = test::fakeActions({started, closed}),
       .events = {"thread thr", "ready", "closed"}},
      {.name = "a copy of a busy thread: temporary, announced by the room's id",
       .monitor = false,
       .opening = Opening::forked,
       .title = "Voice chat",
       .afterStart = test::fakeActions({voiceNote("thread/realtime/started", {}, "fork"), voiceNote("thread/realtime/started"),
                                        voiceNote("thread/realtime/closed", {}, "fork")}),
       .events = {"temporaryThread", "existingThread", "thread thr", "ready", "closed"}},
      {.name = "transcript lines once",
       .monitor = false,
       .afterStart = test::fakeActions(
           {started,
            voiceNote("thread/realtime/item/completed",
                 {{"item", {{"type", "transcriptSegment"}, {"role", "assistant"}, {"text", "Hi there."}}}}),
            voiceNote("thread/realtime/transcript/done", {{"role", "assistant"}, {"text", "Hi  there."}}),
            voiceNote("thread/realtime/transcript/done", {{"role", "user"}, {"text", "[STATUS] run the  tests"}}),
            voiceNote("thread/realtime/transcript/done", {{"role", "User"}, {"text", "run the tests"}}),
            voiceNote("thread/realtime/item/completed",
                 {{"item", {{"type", "transcriptSegment"}, {"role", "user"}, {"text", "a new segment"}}}}),
            voiceNote("thread/realtime/transcript/done", {{"role", "user"}}), closed}),
       .events = {"thread thr", "ready", "line assistant: Hi there.", "line user: run the  tests", "closed"}},
      {.name = "only final answers are results",
       .monitor = false,
       .afterStart = test::fakeActions({started, turnNote("turn/started", "t1"), agentMessage("Thinking.", "commentary"),
                                        agentMessage("[STATUS]   ", "final_answer"),
                                        agentMessage("[COMPLETE] Done.", nullptr),
                                        voiceNote("item/completed", {{"item", {{"type", "agentMessage"}, {"text", "No turn."}}}}),
                                        turnNote("turn/completed", "t1"), closed}),
       .events = {"thread thr", "ready", "turnStarted t1", "result Done. @t1", "result No turn. @-",
                  "turnCompleted t1", "closed"}},
      {.name = "closed with a turn pending waits for the turn",
       .monitor = false,
       .afterStart = test::fakeActions({started, turnNote("turn/started", "t1"), closed,
                                        agentMessage("Finished.", "final_answer"), turnNote("turn/completed", "t1")}),
       .events = {"thread thr", "ready", "turnStarted t1", "closed", "result Finished. @t1", "turnCompleted t1"}},
      {.name = "an error answer to typed text changes nothing",
       .monitor = false,
       .afterStart = test::fakeActions(
           {started, {{"await", "turn/start"}},
            {{"reply", {{"error", {{"code", -32600}, {"message", "usage limit. Try again at 5 PM."}}}}}}, closed}),
       .actions = {{"ready", [](StudioCLI& client, CallRecord& record) {
                      record.notes.push_back(client.sendVoiceText(" hello ") ? "sent" : "refused");
                    }}},
       .events = {"thread thr", "ready", "closed"},
       .written = {"voice-start", "voice-text hello"},
       .notes = {"sent"}},
      {.name = "an error answer to the start is classified",
       .afterStart = test::fakeActions(
           {{{"reply", {{"error", {{"code", -32000}, {"message", "failed to connect realtime sideband: timed out"}}}}}},
            closed}),
       .outcome = "connection"},
      {.name = "a realtime error is classified",
       .afterStart = test::fakeActions(
           {started, voiceNote("thread/realtime/error", {{"message", "You've hit your usage limit. Try again at 3:05 PM."}}),
            closed}),
       .outcome = "usageLimit 3:05 PM"},
      {.name = "a sideband failure ends the call",
       .afterStart = test::fakeActions({started, {{"stderr", "ERROR failed to connect realtime sideband: 403\n"}}}),
       .outcome = "connection"},
      {.name = "a sideband failure after a stop is not",
       .afterStart = test::fakeActions({started, voiceNote("thread/realtime/itemAdded"), {{"await", "thread/realtime/stop"}},
                                        {{"stderr", "realtime websocket closed unexpectedly\n"}},
                                        awaitMarker("observed"), closed}),
       .actions = {{"ready", [](StudioCLI& client, CallRecord&) { client.stopVoice(); }}},
       .observed = [](StudioCLI& client) { return client.sidebandFailureObserved(); },
       .events = {"thread thr", "ready", "closed"},
       .written = {"voice-start", "voice-stop"}},
      {.name = "other threads, no thread, responses: skipped; server requests refused",
       .monitor = false,
       .afterStart = test::fakeActions(
           {voiceNote("thread/realtime/sdp", {{"sdp", "theirs"}}, "other"), voiceNote("thread/realtime/sdp", {{"sdp", "none"}}, nullptr),
            {{"json", {{"id", "voice-name"}, {"result", {{"sdp", "x"}}}}}},
            {{"json", {{"id", 9}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"threadId", "thr"}}}}}},
            {{"awaitId", 9}}, voiceNote("thread/realtime/sdp", {{"sdp", "ours"}}), closed}),
       .events = {"answer ours", "closed"},
       .written = {"voice-start", "refusal 9"}},
      {.name = "a line that is no JSON", .afterStart = Json::array({{{"raw", "not json\n"}}}), .outcome = "decode"},
      {.name = "a JSON list", .afterStart = Json::array({{{"raw", "[1]\n"}}}), .outcome = "corrupt"},
      {.name = "typed text: blank, before ready, after ready",
       .afterStart = test::fakeActions({turnNote("turn/started", "t1"), started, voiceNote("thread/realtime/itemAdded"),
                                        {{"await", "turn/start"}}, turnNote("turn/completed", "t1"), closed}),
       .actions = {{"thread thr",
                    [](StudioCLI& client, CallRecord& record) {
                      record.notes.push_back(client.sendVoiceText("too early") ? "sent" : "refused");
                    }},
                   {"ready",
                    [](StudioCLI& client, CallRecord& record) {
                      record.notes.push_back(client.sendVoiceText(" \n\t") ? "sent" : "refused");
                      record.notes.push_back(client.sendVoiceText("\n  Run the tests. \n") ? "sent" : "refused");
                    }}},
       .events = {"thread thr", "turnStarted t1", "ready", "turnCompleted t1", "closed"},
       .written = {"voice-start", "voice-text Run the tests."},
       .notes = {"refused", "refused", "sent"}},
      {.name = "stop twice: two stop lines, one watchdog; no text after a stop",
       .monitor = false,
       .afterStart = test::fakeActions({started, {{"await", "thread/realtime/stop"}}, {{"await", "thread/realtime/stop"}},
                                        closed}),
       .actions = {{"ready",
                    [this](StudioCLI& client, CallRecord& record) {
                      client.stopVoice();
                      const std::size_t timers = loop.pendingTimers();
                      client.stopVoice();
                      record.notes.push_back(loop.pendingTimers() == timers && client.voiceStopWatchdogPending()
                                                 ? "one watchdog"
                                                 : "watchdogs: " + std::to_string(loop.pendingTimers() - timers));
                      record.notes.push_back(client.sendVoiceText("hello") ? "sent" : "refused");
                    }}},
       .events = {"thread thr", "ready", "closed"},
       .written = {"voice-start", "voice-stop", "voice-stop"},
       .notes = {"one watchdog", "refused"}},
      {.name = "a stop after the opening's last answer: the stop follows the start",
       .monitor = false,
       .opening = Opening::existing,
       .stubborn = true,
       .afterStart = test::fakeActions({{{"await", "thread/realtime/stop"}}, closed}),
       .actions = {{"existingThread", [](StudioCLI& client, CallRecord&) { client.stopVoice(); }}},
       .events = {"existingThread", "closed"},
       .written = {"voice-start", "voice-stop"}},
  };
  for (const VoiceCase& c : cases) {
    const Json stubborn = c.stubborn ? Json::array({{{"ignoreTerm", true}}}) : Json::array();
    auto client = launch(test::fakeActions({stubborn, c.beforeOpening, opening(c.opening),
                                            {{"await", "thread/realtime/start"}}, c.afterStart}),
                         c.monitor);
    const auto record = start(client, voiceOptions(c.opening, c.title), c.actions);
    finish(*client, *record, c.observed, c.name);
    EXPECT_EQ(record->events, c.events) << c.name;
    EXPECT_EQ(record->outcome, c.outcome) << c.name;
    // The fake records a request when it reads it, which may come after the
    // session's end reached the client.
    loop.runUntil([&] { return written().size() >= c.written.size(); }, Seconds(10));
    EXPECT_EQ(written(), c.written) << c.name;
    EXPECT_EQ(record->notes, c.notes) << c.name;
    expectEndState(*client, c.name);
    client->close();
    if (c.stubborn) loop.advance(StudioCLI::kStopGrace);
  }
}

TEST_F(StudioCLIVoiceTest, RecentMessagesOfTheStart) {
  const Json userTurn = {
      {"id", "t0"},
      {"items", {{{"type", "userMessage"}, {"id", "u"}, {"content", {{{"type", "text"}, {"text", "from history"}}}}}}}};
  struct Case {
    Opening opening;
    Json turns;
    std::vector<std::string> texts;  // of the items after the background note
  };
  const Case cases[] = {
      {Opening::created, Json::array(), {"earlier words"}},
      {Opening::existing, Json::array({{{"id", "t0"}, {"items", Json::array()}}}), {"earlier words"}},
      {Opening::existing, Json::array({userTurn}), {"from history"}},
  };
  for (const Case& c : cases) {
    const Json closed = voiceNote("thread/realtime/closed");
    auto client = launch(test::fakeActions({opening(c.opening, c.turns), {{"await", "thread/realtime/start"}}, closed}),
                         false);
    const auto record = start(client, voiceOptions(c.opening, std::nullopt));
    finish(*client, *record, {}, "recent messages");
    ASSERT_EQ(record->outcome, "returned");
    const auto params = startParams();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->size(), 10u);
    EXPECT_EQ((*params)["threadId"], "thr");
    EXPECT_EQ((*params)["transport"], Json({{"type", "webrtc"}, {"sdp", "offer-sdp"}}));
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < (*params)["initialItems"].size(); ++i)
      texts.push_back((*params)["initialItems"][i]["text"]);
    EXPECT_EQ(texts, c.texts) << (*params)["initialItems"].dump();
    EXPECT_TRUE((*params)["initialItems"][0]["text"].get<std::string>().find(
                    c.opening == Opening::created ? "this active Halvix" : "this resumed Halvix") != std::string::npos);
    client->close();
  }
}

TEST_F(StudioCLIVoiceTest, StopBeforeTheThreadStopsTheServer) {
  auto client = launch(test::fakeActions({voiceHandshake(), {{"await", "thread/start"}}}), true);
  const pid_t group = client->pid();
  const auto record = start(client, voiceOptions(Opening::created, "Title"));
  ASSERT_TRUE(loop.runUntil([&] { return fake.messages().size() >= 3; }, Seconds(30)));  // waits in thread/start
  EXPECT_FALSE(client->sendVoiceText("hello"));
  client->stopVoice();
  finish(*client, *record, {}, "stop before the thread");
  EXPECT_EQ(record->outcome, "read");
  EXPECT_TRUE(record->events.empty());
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(loop.runUntil([&] { return test::processesInGroup(group).empty(); }, Seconds(20)));
  expectEndState(*client, "stop before the thread");
}

TEST_F(StudioCLIVoiceTest, UnansweredStopClosesTheClient) {
  const Json started = voiceNote("thread/realtime/started");
  auto client = launch(test::fakeActions({opening(Opening::created), {{"await", "thread/realtime/start"}}, started,
                                          {{"await", "thread/realtime/stop"}}}),
                       false);
  const auto record = start(client, voiceOptions(Opening::created, std::nullopt),
                            {{"ready", [](StudioCLI& client, CallRecord&) { client.stopVoice(); }}});
  ASSERT_TRUE(loop.runUntil([&] { return written().size() == 2; }, Seconds(30)));
  loop.advance(Seconds(3.4));
  EXPECT_FALSE(client->isClosed());
  EXPECT_FALSE(record->outcome);
  loop.advance(Seconds(0.1));
  EXPECT_TRUE(client->isClosed());
  finish(*client, *record, {}, "unanswered stop");
  EXPECT_EQ(record->outcome, "read");
  EXPECT_EQ(record->events, (std::vector<std::string>{"thread thr", "ready"}));
  expectEndState(*client, "unanswered stop");
}

}  // namespace
}  // namespace hx
