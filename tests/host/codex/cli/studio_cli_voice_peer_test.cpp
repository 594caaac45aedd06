// Codex's own realtime voice and the backend turns of a call, on the real
// Codex app-server (npm, pinned): the realtime session reaches a fake
// realtime service on 127.0.0.1, turns run on the mock model.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_voice_prompt_bundle.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

std::string delegation(const std::string& request) {
  return "<realtime_delegation>\n<input>" + request + "</input>\n</realtime_delegation>";
}

std::string describePeerEvent(const StudioVoiceEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Thread>) return "thread";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Answer>) return "answer " + e.sdp;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::TurnStarted>) return "turnStarted";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Result>) return "result " + e.text;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::TurnCompleted>) return "turnCompleted";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Ready>) return "ready";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Closed>) return "closed";
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Line>) return "line " + e.role + ": " + e.text;
        return "other";
      },
      event.value);
}

// The texts of the user messages the model was sent, over every request.
std::vector<std::string> userTexts(const Json& requests) {
  std::vector<std::string> texts;
  for (const Json& request : requests) {
    for (const Json& item : request.value("input", Json::array())) {
      if (item.value("role", "") == "user" && item.contains("text") && item["text"].is_string())
        texts.push_back(item["text"]);
    }
  }
  return texts;
}

bool mentions(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// The events in `events` that `wanted` names, kept in their order.
std::vector<std::string> only(const std::vector<std::string>& events, const std::vector<std::string>& wanted) {
  std::vector<std::string> kept;
  for (const std::string& e : events)
    if (std::find(wanted.begin(), wanted.end(), e) != wanted.end()) kept.push_back(e);
  return kept;
}

class StudioCLIVoicePeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
  }

  test::MockModel model;
  ManualEventLoop loop;
};

// What the pinned tool accepts: the ten members of the start are in its
// protocol, and realtime needs no feature switched on.
TEST_F(StudioCLIVoicePeerTest, TheStartAsThePinnedToolDefinesIt) {
  test::TempFolder out;
  const test::CodexHome home(model.port());
  std::string environment;
  for (const auto& [key, value] : home.environment()) environment += key + "=" + shellQuoted(value) + " ";
  const std::string codex = shellQuoted(test::codexCli().string());
  int status = 0;
  const std::string generated = test::runCommand(
      "env " + environment + codex + " app-server generate-json-schema --experimental --out " +
          shellQuoted(out.path().string()) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << generated;
  const std::optional<std::string> schema = readWholeFile(out / "v2" / "ThreadRealtimeStartParams.json");
  ASSERT_TRUE(schema);
  const Json properties = parseJson(*schema).at("properties");

  StudioVoiceOptions options;
  options.directory = home.workspace().string();
  const Json params = StudioVoicePromptBundle::realtimeStartParams(options, "t", "v=0", false, {});
  for (const auto& [key, value] : params.items()) EXPECT_TRUE(properties.contains(key)) << key;

  const std::string features = test::runCommand("env " + environment + codex + " features list 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(features);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("realtime") == std::string::npos) continue;
    // A realtime feature that still gates something must be on by default.
    EXPECT_TRUE(line.find("removed") != std::string::npos || line.ends_with("true")) << line;
  }
}

TEST_F(StudioCLIVoicePeerTest, RealtimeSessionWithTypedText) {
  test::FakeRealtimeService realtime;
  realtime.answerWith("v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=halvix-fake\r\nt=0 0\r\n");
  test::CodexHomeOptions homeOptions;
  homeOptions.realtimePort = realtime.port();
  const test::CodexHome home(model.port(), homeOptions);
  home.exportEnvironment();
  const auto client = test::launchRealStudioCLI(loop, home.workspace(), true);
  const Timer watchdog = client->closeAfter(Seconds(120));
  model.enqueue(Json::array({Json::array({{{"text", "[COMPLETE] Nothing changed."}}})}));

  struct Call {
    std::vector<std::string> events;
    bool sent = false;
    std::optional<std::string> failure;
    bool returned = false;
  };
  auto call = std::make_shared<Call>();
  std::weak_ptr<StudioCLI> weak = client;
  StudioVoiceEventHandler onEvent = [call, weak](StudioVoiceEvent event) -> Task<void> {
    call->events.push_back(describePeerEvent(event));
    auto client = weak.lock();
    if (!client) co_return;
    if (call->events.back() == "ready") call->sent = client->sendVoiceText("  What changed?  ");
    if (call->events.back() == "turnCompleted") client->stopVoice();
  };
  StudioVoiceOptions options;
  options.projectName = "Workspace";
  options.directory = home.workspace().string();
  options.title = "Voice call";
  spawn(loop, "voice call", [call, client, options, onEvent]() -> Task<void> {
    try {
      const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=device\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
      co_await client->startVoice(options, offer, onEvent);
      call->returned = true;
    } catch (const std::exception& error) {
      call->failure = error.what();
    }
  });
  ASSERT_TRUE(loop.runUntil([&] { return call->returned || call->failure; }, Seconds(120)));
  ASSERT_FALSE(call->failure) << *call->failure;
  EXPECT_TRUE(call->sent);

  const std::vector<std::string> main = {"thread",        "ready",  "turnStarted", "result Nothing changed.",
                                         "turnCompleted", "closed"};
  EXPECT_EQ(only(call->events, main), main) << testing::PrintToString(call->events);
  EXPECT_EQ(std::count(call->events.begin(), call->events.end(),
                       "answer v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=halvix-fake\r\nt=0 0\r\n"),
            1)
      << testing::PrintToString(call->events);
  EXPECT_EQ(call->events.back(), "closed");

  // What reached the speech service: the device's offer, our prompt and items.
  const Json calls = realtime.calls();
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_NE(calls[0]["sdp"].get<std::string>().find("s=device"), std::string::npos);
  const Json& session = calls[0]["session"];
  const StudioVoicePromptBundle bundle = StudioVoicePromptBundle::make(options, false, options.recentMessages);
  EXPECT_EQ(session.value("instructions", ""), bundle.prompt);
  EXPECT_EQ(session["initial_items"][0]["content"][0]["text"], bundle.initialItems[0].text);
  EXPECT_FALSE(realtime.sideband().empty());
  // The typed text ran on the mock model.
  EXPECT_TRUE(mentions(userTexts(model.requests()), "What changed?"));
  EXPECT_FALSE(client->voice().readyForText);
  EXPECT_FALSE(client->hasVoiceStream());
}

TEST_F(StudioCLIVoicePeerTest, BackendTurns) {
  const test::CodexHome home(model.port());
  home.exportEnvironment();
  const auto client = test::launchRealStudioCLI(loop, home.workspace());
  const Timer watchdog = client->closeAfter(Seconds(180));
  StudioVoiceOptions options;
  options.directory = home.workspace().string();
  const StudioCLI::VoiceThread thread = blockOn(loop, client->prepareVoiceThread(options));

  auto events = std::make_shared<std::vector<std::string>>();
  auto ended = std::make_shared<bool>(false);
  StudioVoiceEventHandler onEvent = [events](StudioVoiceEvent event) -> Task<void> {
    events->push_back(describePeerEvent(event));
    co_return;
  };
  spawn(loop, "backend events", [client, thread, onEvent, ended]() -> Task<void> {
    co_await client->runBackendEvents(thread.runtimeID, onEvent);
    *ended = true;
  });
  // Waits for `event` among the events from `mark` on.
  const auto waitFor = [&](const std::string& event, std::size_t mark) {
    return loop.runUntil(
        [&] { return std::find(events->begin() + static_cast<long>(mark), events->end(), event) != events->end(); },
        Seconds(90));
  };

  // A request in its envelope, exactly.
  model.enqueue(Json::array({Json::array({{{"text", "[STATUS] Tests pass."}}})}));
  ASSERT_TRUE(client->delegateToBackend("  run tests  "));
  ASSERT_TRUE(waitFor("turnCompleted", 0));
  std::vector<std::string> firstTurn = *events;
  firstTurn.erase(std::unique(firstTurn.begin(), firstTurn.end()), firstTurn.end());
  EXPECT_EQ(firstTurn, (std::vector<std::string>{"turnStarted", "result Tests pass.", "turnCompleted"}));
  std::vector<std::string> asked = userTexts(model.requests());
  ASSERT_TRUE(mentions(asked, "<realtime_delegation>"));
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), delegation("run tests")) != asked.end())
      << testing::PrintToString(asked);

  // A request while a turn is held interrupts it and runs after its real
  // completion; a later one takes its place.
  model.enqueue(Json::array({{{"items", Json::array({{{"text", "Working on it."}}})}, {"hold", true}},
                             Json::array({{{"text", "Third done."}}})}));
  std::size_t mark = events->size();
  ASSERT_TRUE(client->delegateToBackend("first"));
  ASSERT_TRUE(waitFor("turnStarted", mark));
  ASSERT_TRUE(loop.runUntil([&] { return mentions(userTexts(model.requests()), delegation("first")); }, Seconds(60)));
  EXPECT_TRUE(client->delegateToBackend("second"));
  EXPECT_TRUE(client->delegateToBackend("third"));
  ASSERT_TRUE(waitFor("result Third done.", mark));
  mark = static_cast<std::size_t>(std::find(events->begin(), events->end(), "result Third done.") - events->begin());
  ASSERT_TRUE(waitFor("turnCompleted", mark));
  asked = userTexts(model.requests());
  EXPECT_TRUE(mentions(asked, delegation("third")));
  EXPECT_FALSE(mentions(asked, "second")) << testing::PrintToString(asked);

  // Nothing running: an interrupt only drops the waiting request; blank
  // requests are refused.
  model.enqueue(Json::array({Json::array({{{"text", "Alpha done."}}})}));
  mark = events->size();
  ASSERT_TRUE(client->delegateToBackend("alpha"));
  EXPECT_TRUE(client->delegateToBackend("beta"));  // waits for alpha's start
  EXPECT_FALSE(client->interruptBackend());
  EXPECT_FALSE(client->voice().queuedBackendInput);
  EXPECT_FALSE(client->delegateToBackend(" \n "));
  EXPECT_FALSE(client->startBackendTurn("   "));
  ASSERT_TRUE(waitFor("result Alpha done.", mark));
  mark = static_cast<std::size_t>(std::find(events->begin(), events->end(), "result Alpha done.") - events->begin());
  ASSERT_TRUE(waitFor("turnCompleted", mark));
  EXPECT_FALSE(mentions(userTexts(model.requests()), "beta"));
  EXPECT_FALSE(client->interruptBackend());

  client->close();
  ASSERT_TRUE(loop.runUntil([&] { return *ended; }, Seconds(30)));
  EXPECT_FALSE(client->voice().readyForText);
  EXPECT_FALSE(client->delegateToBackend("after the end"));
  model.release();
}

}  // namespace
}  // namespace hx
