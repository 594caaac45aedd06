// Backend turns of a voice call against a scripted app-server: the answers
// and notifications the real one does not give in a set order (a response
// before or after "turn/started", an error answer, a completion of another
// turn or without one), and the lines the loop passes over.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/server/codex_feature_probe.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

std::string envelope(const std::string& request) {
  return "<realtime_delegation>\n<input>" + request + "</input>\n</realtime_delegation>";
}

std::string describeBackendEvent(const StudioVoiceEvent& event) {
  if (const auto* e = std::get_if<StudioVoiceEvent::TurnStarted>(&event.value)) return "turnStarted " + e->turnID;
  if (const auto* e = std::get_if<StudioVoiceEvent::TurnCompleted>(&event.value)) return "turnCompleted " + e->turnID;
  if (const auto* e = std::get_if<StudioVoiceEvent::Result>(&event.value))
    return "result " + e->text + " @" + e->turnID.value_or("-");
  return "other";
}

Json threadNote(const std::string& method, Json params = Json::object(), const std::string& thread = "thr") {
  params["threadId"] = thread;
  return {{"json", {{"method", method}, {"params", params}}}};
}

Json turnStarted(const std::string& turn) { return threadNote("turn/started", {{"turn", {{"id", turn}}}}); }

Json agentAnswer(const std::string& text, const std::string& phase, const std::string& turn) {
  return threadNote("item/completed",
                    {{"item", {{"type", "agentMessage"}, {"text", text}, {"phase", phase}}}, {"turnId", turn}});
}

struct BackendRecord {
  std::vector<std::string> events;
  std::vector<std::string> notes;
  bool ended = false;
};

using BackendAction = std::function<void(StudioCLI& client, BackendRecord& record)>;

std::string voiceState(StudioCLI& client) {
  const auto& v = client.voice();
  return std::string("active ") + v.activeBackendTurnID.value_or("-") + ", starting " +
         (v.startingBackendTurn ? "yes" : "no") + ", waiting " + (v.queuedBackendInput ? "yes" : "no");
}

BackendAction delegate(const std::string& request) {
  return [request](StudioCLI& client, BackendRecord& record) {
    record.notes.push_back(client.delegateToBackend(request) ? "accepted" : "refused");
  };
}

BackendAction noteState() {
  return [](StudioCLI& client, BackendRecord& record) { record.notes.push_back(voiceState(client)); };
}

class StudioCLIBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    CodexFeatureProbe::forgetRemembered();
    // A feature list the probe remembers: each launch then starts the fake
    // once, not twice.
    fake.features("no_such_feature");
  }

  std::shared_ptr<StudioCLI> prepare(const Json& afterOpening) {
    std::filesystem::remove(folder / "messages.jsonl");
    fake.script(test::fakeActions(
        {{{"await", "initialize"}}, {{"reply", {{"result", {{"userAgent", "fake/1"}}}}}}, {{"await", "initialized"}},
         {{"await", "thread/start"}}, {{"reply", {{"result", {{"thread", {{"id", "thr"}}}}}}}}, afterOpening}));
    StudioCLI::Options o = fake.clientOptions();
    auto client = blockOn(loop, StudioCLI::launch(loop, o));
    StudioVoiceOptions options;
    options.directory = folder.path().string();
    blockOn(loop, client->prepareVoiceThread(options));
    return client;
  }

  std::shared_ptr<BackendRecord> run(const std::shared_ptr<StudioCLI>& client,
                                     std::map<std::string, BackendAction> actions) {
    auto record = std::make_shared<BackendRecord>();
    std::weak_ptr<StudioCLI> weak = client;
    StudioVoiceEventHandler onEvent = [record, weak, actions](StudioVoiceEvent event) -> Task<void> {
      const std::string description = describeBackendEvent(event);
      record->events.push_back(description);
      auto client = weak.lock();
      if (auto it = actions.find(description); client && it != actions.end()) it->second(*client, *record);
      co_return;
    };
    spawn(loop, "backend events", [record, client, onEvent = std::move(onEvent)]() -> Task<void> {
      const std::string thread = "thr";
      co_await client->runBackendEvents(thread, onEvent);
      record->ended = true;
    });
    return record;
  }

  // The backend messages the app-server read, described.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const Json& m : fake.messages()) {
      if (!m.contains("method") && m.contains("error")) {
        out.push_back("refusal " + m["id"].dump());
        continue;
      }
      if (!m.contains("id") || !m["id"].is_string()) continue;
      const std::string id = m["id"];
      EXPECT_EQ(m["params"]["threadId"], "thr") << m.dump();
      if (id.starts_with("rt-turn-")) {
        EXPECT_TRUE(Uuid::parse(id.substr(8))) << id;
        EXPECT_EQ(m["method"], "turn/start");
        EXPECT_EQ(m["params"]["input"],
                  Json::array({{{"type", "text"}, {"text", m["params"]["input"][0]["text"]}, {"text_elements", Json::array()}}}));
        out.push_back("turn " + m["params"]["input"][0]["text"].get<std::string>());
      } else if (id.starts_with("rt-interrupt-")) {
        EXPECT_TRUE(Uuid::parse(id.substr(13))) << id;
        EXPECT_EQ(m["method"], "turn/interrupt");
        out.push_back("interrupt " + m["params"]["turnId"].get<std::string>());
      }
    }
    return out;
  }

  test::TempFolder folder;
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
};

TEST_F(StudioCLIBackendTest, TurnBookkeeping) {
  struct Case {
    const char* name;
    Json script;
    // Requests made before the loop reads anything.
    std::vector<std::string> requests;
    std::map<std::string, BackendAction> actions;
    std::vector<std::string> events;
    std::vector<std::string> written;
    std::vector<std::string> notes;
  };
  const Json end = {{"closeOutput", true}};
  const Case cases[] = {
      {"another turn's completion keeps the running one and starts the waiting request",
       test::fakeActions({{{"await", "turn/start"}}, turnStarted("t1"), {{"await", "turn/interrupt"}},
                          threadNote("turn/completed", {{"turn", {{"id", "other"}}}}), {{"await", "turn/start"}},
                          agentAnswer("Two.", "final_answer", "t2"), end}),
       {"one"},
       {{"turnStarted t1", delegate("two")}, {"turnCompleted other", noteState()}, {"result Two. @t2", noteState()}},
       {"turnStarted t1", "turnCompleted other", "result Two. @t2"},
       {"turn " + envelope("one"), "interrupt t1", "turn " + envelope("two")},
       {"accepted", "accepted", "active t1, starting yes, waiting no", "active t1, starting yes, waiting no"}},
      {"a completion without a turn clears the running one and starts the waiting request",
       test::fakeActions({{{"await", "turn/start"}}, turnStarted("t1"), {{"await", "turn/interrupt"}},
                          threadNote("turn/completed"), {{"await", "turn/start"}},
                          agentAnswer("Two.", "final_answer", "t2"), end}),
       {"one"},
       {{"turnStarted t1", delegate("two")}, {"result Two. @t2", noteState()}},
       {"turnStarted t1", "result Two. @t2"},
       {"turn " + envelope("one"), "interrupt t1", "turn " + envelope("two")},
       {"accepted", "accepted", "active -, starting yes, waiting no"}},
      {"the response before turn/started: two turnStarted",
       test::fakeActions({{{"await", "turn/start"}}, {{"reply", {{"result", {{"turn", {{"id", "t1"}}}}}}}},
                          turnStarted("t1"), end}),
       {"one"},
       {},
       {"turnStarted t1", "turnStarted t1"},
       {"turn " + envelope("one")},
       {"accepted"}},
      {"the response after turn/started: one",
       test::fakeActions({{{"await", "turn/start"}}, turnStarted("t1"),
                          {{"reply", {{"result", {{"turn", {{"id", "t1"}}}}}}}}, agentAnswer("x", "final_answer", "t1"),
                          end}),
       {"one"},
       {{"result x @t1", noteState()}},
       {"turnStarted t1", "result x @t1"},
       {"turn " + envelope("one")},
       {"accepted", "active t1, starting no, waiting no"}},
      {"an error answer ends the start and keeps the waiting request",
       test::fakeActions({{{"await", "turn/start"}},
                          {{"reply", {{"error", {{"code", -32600}, {"message", "turn already active"}}}}}},
                          agentAnswer("[STATUS]  done", "final_answer", "t0"), threadNote("turn/completed"),
                          {{"await", "turn/start"}}, end}),
       {"one", "two"},
       {{"result done @t0", noteState()}},
       {"result done @t0"},
       {"turn " + envelope("one"), "turn " + envelope("two")},
       {"accepted", "accepted", "active -, starting no, waiting yes"}},
      {"commentary, other threads, bad lines and server requests",
       test::fakeActions({agentAnswer("Thinking.", "commentary", "t1"),
                          threadNote("item/completed", {{"item", {{"type", "agentMessage"}, {"text", "Theirs."}}}}, "other"),
                          {{"json", {{"method", "item/completed"}, {"params", {{"item", {{"type", "agentMessage"}, {"text", "No thread."}}}}}}}},
                          {{"raw", "not json\n[1]\n"}},
                          {{"json", {{"id", 5}, {"method", "item/tool/requestUserInput"}, {"params", {{"threadId", "thr"}}}}}},
                          {{"awaitId", 5}}, agentAnswer("[COMPLETE]", "final_answer", "t1"),
                          agentAnswer("Final.", "final_answer", "t1"), end}),
       {},
       {},
       {"result Final. @t1"},
       {"refusal 5"},
       {}},
  };
  for (const Case& c : cases) {
    auto client = prepare(c.script);
    auto record = run(client, c.actions);
    for (const std::string& request : c.requests) delegate(request)(*client, *record);
    ASSERT_TRUE(loop.runUntil([&] { return record->ended; }, Seconds(30))) << c.name;
    EXPECT_EQ(record->events, c.events) << c.name;
    EXPECT_EQ(written(), c.written) << c.name;
    EXPECT_EQ(record->notes, c.notes) << c.name;
    EXPECT_EQ(voiceState(*client), "active -, starting no, waiting no") << c.name;
    EXPECT_FALSE(client->voice().readyForText) << c.name;
    EXPECT_FALSE(client->hasVoiceStream()) << c.name;
    EXPECT_FALSE(client->delegateToBackend("later")) << c.name;
    client->close();
  }
}

}  // namespace
}  // namespace hx
