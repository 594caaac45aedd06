// The rollout tail watcher on the rollout files the real Codex app-server
// (npm, pinned) writes while the mock model answers on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/state/rollout_record_mapping.h"
#include "host/codex/state/rollout_tail_watcher.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/runtime/task.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/host/codex/support/rollout_events.h"
#include "tests/support/codex/codex_test_peer.h"

namespace hx {
namespace {

using Event = RolloutTailWatcher::Event;
using Message = test::AppServerSession::Message;

bool isItemMessage(const Message& m, const std::string& method, const std::string& type) {
  return m.method == method && m.params.contains("item") && m.params["item"].value("type", "") == type;
}

// The index of the first event from `from` on that satisfies `match`.
template <class Case, class Match>
std::optional<std::size_t> findEvent(const std::vector<Event>& events, std::size_t from, Match match) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (const auto* e = std::get_if<Case>(&events[i]); e != nullptr && match(*e)) return i;
  }
  return std::nullopt;
}

template <class Case>
std::size_t countEvents(const std::vector<Event>& events, const std::function<bool(const Case&)>& match) {
  std::size_t n = 0;
  for (const Event& event : events) {
    if (const auto* e = std::get_if<Case>(&event); e != nullptr && match(*e)) ++n;
  }
  return n;
}

bool hasTaskComplete(const std::vector<Event>& events, const std::string& turn) {
  return findEvent<RolloutTailWatcher::TaskComplete>(events, 0, [&](const auto& e) { return e.turnID == turn; })
      .has_value();
}

class RolloutTailWatcherPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    CodexFeatureProbe::forgetRemembered();
    session = test::AppServerSession::launch(loop, test::codexCli(), home->workspace().string());
    thread = session->startThread(home->workspace().string());
  }

  // The thread's rollout file, once it holds `needle`.
  std::filesystem::path rolloutHolding(const std::string& needle) {
    std::filesystem::path found;
    const bool there = loop.runUntil([&] {
      std::error_code error;
      for (auto it = std::filesystem::recursive_directory_iterator(home->home() / "sessions", error);
           !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename().string().ends_with("-" + thread + ".jsonl")) found = it->path();
      }
      return !found.empty() && readWholeFile(found).value_or("").find(needle) != std::string::npos;
    }, Seconds(60));
    EXPECT_TRUE(there) << "no rollout file holding " << needle;
    return found;
  }

  // Starts a turn whose model answer (a commentary and a command) is held
  // open, and waits until the file has logged the command's completion.
  std::string startHeldTurn() {
    model.enqueue(parseJson(R"([{"items":[{"text":"Working on it.","phase":"commentary"},{"command":"echo hi"}],
                                 "hold":true}])"));
    const Json turn = session->call(
        "turn/start", Json{{"threadId", thread},
                           {"input", Json::array({{{"type", "text"}, {"text", "Hold."}, {"text_elements", Json::array()}}})}});
    EXPECT_TRUE(session->waitFor([](const Message& m) { return isItemMessage(m, "item/completed", "commandExecution"); }));
    path = rolloutHolding("\"CommandExecution\"");
    return turn.at("turn").at("id").get<std::string>();
  }

  std::unique_ptr<RolloutTailWatcher> watch() {
    auto watcher = std::make_unique<RolloutTailWatcher>(thread, path.string(), events.handler());
    watcher->start();
    return watcher;
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  ManualEventLoop loop;
  std::unique_ptr<test::AppServerSession> session;
  std::string thread;
  std::filesystem::path path;
  test::RolloutEventCollector events;
};

TEST_F(RolloutTailWatcherPeerTest, SecondTurnIsTailedInFileOrder) {
  const std::filesystem::path sub = home->workspace() / "sub";
  std::filesystem::create_directory(sub);
  std::ofstream(home->workspace() / "a") << "one\n";
  model.enqueue(parseJson(R"([[{"text":"First answer."}]])"));
  session->runTurn(thread, "First.");
  path = rolloutHolding("task_complete");

  // A finished file replays only its last settings line.
  auto watcher = watch();
  ASSERT_TRUE(events.waitForCount(1));

  const std::string patch = "*** Begin Patch\n*** Update File: a\n@@\n-one\n+two\n*** Add File: b\n+new\n*** End Patch";
  Json steps = Json::array();
  steps.push_back(Json::array({{{"reasoning", "Looking around."}},
                               {{"text", "Checking the folder."}, {"phase", "commentary"}},
                               {{"command", "ls"}, {"workdir", sub.string()}}}));
  steps.push_back(Json::array({{{"patch", patch}}}));
  steps.push_back(Json::array({{{"text", "All done."}, {"phase", "final_answer"}}}));
  model.enqueue(steps);
  const std::size_t first = session->runTurn(thread, "Second.");
  const auto turnStarted = session->find([](const Message& m) { return m.method == "turn/started"; }, first);
  ASSERT_TRUE(turnStarted);
  const std::string turn = session->messages()[*turnStarted].params["turn"]["id"];
  ASSERT_TRUE(events.waitUntil([&](const auto& got) { return hasTaskComplete(got, turn); }));
  const std::vector<Event> got = events.events();

  const auto* replayed = std::get_if<RolloutTailWatcher::SettingsApplied>(&got.at(0));
  ASSERT_NE(replayed, nullptr) << test::describe(got[0]);
  EXPECT_EQ(replayed->settings.value.value("model", ""), "gpt-5.5");
  // The turn's id is the one "turn/started" gave.
  ASSERT_EQ(test::describe(got.at(1)), "taskStarted " + turn);

  // 0.169.0 writes the turn's settings right after its start, and the
  // commentary before the command it announces.
  const auto context = findEvent<RolloutTailWatcher::SettingsApplied>(
      got, 2, [&](const auto& e) { return e.settings.value.value("turn_id", "") == turn; });
  const auto commentary = findEvent<RolloutTailWatcher::ItemCompleted>(got, 2, [](const auto& e) {
    return e.item.value.value("phase", "") == "commentary" &&
           rolloutMessageText(e.item.value) == "Checking the folder.";
  });
  const auto command = findEvent<RolloutTailWatcher::ItemStarted>(
      got, 2, [](const auto& e) { return e.item.value.value("type", "") == "commandExecution"; });
  const auto change = findEvent<RolloutTailWatcher::ItemStarted>(
      got, 2, [](const auto& e) { return e.item.value.value("type", "") == "fileChange"; });
  const auto end = findEvent<RolloutTailWatcher::TaskComplete>(got, 2, [&](const auto& e) { return e.turnID == turn; });
  ASSERT_TRUE(context && commentary && command && change && end);
  EXPECT_LT(*context, *commentary);
  EXPECT_LT(*commentary, *command);
  EXPECT_LT(*command, *change);
  EXPECT_LT(*change, *end);
  EXPECT_EQ(end, got.size() - 1);

  const auto& settings = std::get<RolloutTailWatcher::SettingsApplied>(got[*context]).settings.value;
  EXPECT_EQ(settings.value("model", ""), "gpt-5.5");
  const auto& commandItem = std::get<RolloutTailWatcher::ItemStarted>(got[*command]);
  EXPECT_EQ(commandItem.turnID, turn);
  EXPECT_EQ(commandItem.item.value["command"], "ls");
  EXPECT_EQ(commandItem.item.value["cwd"], sub.string());
  EXPECT_TRUE(commandItem.startedAtMs.has_value());
  EXPECT_EQ(std::get<RolloutTailWatcher::ItemStarted>(got[*change]).item.value["changes"],
            parseJson(R"([{"path":"a"},{"path":"b"}])"));
  EXPECT_EQ(std::get<RolloutTailWatcher::TaskComplete>(got[*end]).status, "completed");

  // Each thing once: no line was read twice.
  EXPECT_EQ(countEvents<RolloutTailWatcher::TaskStarted>(got, [](const auto&) { return true; }), 1u);
  EXPECT_EQ(countEvents<RolloutTailWatcher::ItemStarted>(got, [](const auto&) { return true; }), 2u);
  EXPECT_EQ(countEvents<RolloutTailWatcher::ItemCompleted>(
                got, [](const auto& e) { return e.item.value.value("phase", "") == "commentary"; }),
            1u);
}

TEST_F(RolloutTailWatcherPeerTest, HeldTurnIsReplayedFromItsStartThenCompletes) {
  const std::string turn = startHeldTurn();
  auto watcher = watch();
  ASSERT_TRUE(events.waitUntil([](const auto& got) {
    return !got.empty() && test::kindOf(got.back()) == "itemCompleted CommandExecution";
  }));
  std::vector<std::string> kinds;
  for (const Event& event : events.events()) kinds.push_back(test::kindOf(event));
  EXPECT_EQ(kinds, (std::vector<std::string>{"taskStarted", "settingsApplied", "settingsApplied",
                                             "itemCompleted UserMessage", "itemCompleted AgentMessage",
                                             "itemStarted commandExecution", "itemCompleted CommandExecution"}));
  EXPECT_EQ(test::describe(events.events().at(0)), "taskStarted " + turn);

  model.release();
  ASSERT_TRUE(events.waitUntil([&](const auto& got) { return hasTaskComplete(got, turn); }));
  EXPECT_EQ(test::describe(events.events().back()), "taskComplete " + turn + " completed");
}

TEST_F(RolloutTailWatcherPeerTest, InterruptedTurnEndsAsInterrupted) {
  const std::string turn = startHeldTurn();
  auto watcher = watch();
  ASSERT_TRUE(events.waitForCount(1));
  session->call("turn/interrupt", Json{{"threadId", thread}, {"turnId", turn}});
  ASSERT_TRUE(events.waitUntil([&](const auto& got) { return hasTaskComplete(got, turn); }));
  EXPECT_EQ(test::describe(events.events().back()), "taskComplete " + turn + " interrupted");
}

}  // namespace
}  // namespace hx
