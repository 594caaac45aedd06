// Thread retention, subscription, tailing, rename and archive on a scripted
// transport: which requests go out, in which order, and what the broker
// keeps afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"
#include "tests/host/codex/support/scripted_broker.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using test::FakeRPCTransport;
using ScriptedAnswer = std::function<Json(const FakeRPCTransport::Call&)>;

ScriptedAnswer scriptedResult(Json value) {
  return [value](const FakeRPCTransport::Call&) { return value; };
}
ScriptedAnswer refuseWith(std::int64_t code, std::string message) {
  return [code, message](const FakeRPCTransport::Call&) -> Json {
    throw StudioCLIError(code, message);
  };
}

class HostCodexBrokerThreadsTest : public test::ScriptedBrokerTest {
 protected:
  void SetUp() override {
    std::ofstream(folder / "rollout.jsonl") << "";
    Broker::Options options;
    options.rolloutPathResolver =
        [this](const std::string& threadID) -> std::optional<std::string> {
      resolved.push_back(threadID);
      if (!hasRollout) return std::nullopt;
      return (folder / "rollout.jsonl").string();
    };
    options.transportFactory = [this]() -> Task<std::shared_ptr<CodexRPCTransport>> {
      if (!transport) throw StudioCLIError(-1, "Codex connection closed");
      co_return transport;
    };
    // No connection until connect().
    transport.reset();
    makeBroker(std::move(options), false);
  }

  // The broker's connection: shared or private.
  void connect(bool shared) {
    transport = std::make_shared<FakeRPCTransport>();
    transport->shared = shared;
    HostCodexBrokerTestAccess::setConnection(*broker, transport);
  }

  // Runs an operation to its end; its error's text, or "ok".
  std::string run(Task<void> operation) {
    std::string outcome = "running";
    spawn(loop, "operation", [&outcome, task = std::move(operation)]() mutable -> Task<void> {
      try {
        co_await std::move(task);
        outcome = "ok";
      } catch (const std::exception& error) {
        outcome = error.what();
      }
    });
    loop.runUntilIdle();
    return outcome;
  }

  const Broker::ThreadState* thread(const std::string& id) const {
    return broker->threads().find(id);
  }

  void addApproval(const std::string& threadID, std::optional<std::string> turnID = std::nullopt) {
    const Uuid id = Uuid::random();
    brokerApprovals(*broker).records().tryEmplace(
        id, Broker::PendingApprovalRecord{.id = id, .threadID = threadID, .turnID = std::move(turnID)});
  }

  test::TempFolder folder;
  std::vector<std::string> resolved;
  bool hasRollout = true;
};

const Json resumeAnswer =
    Json{{"model", "gpt-5.5"}, {"thread", Json{{"id", "t1"}, {"cwd", "/work/p"}}}};

TEST_F(HostCodexBrokerThreadsTest, RetainOnTheSharedServerResumesAndReportsTheSettings) {
  connect(true);
  transport->answers.push_back(scriptedResult(resumeAnswer));
  transport->answers.push_back(scriptedResult(
      Json{{"data", Json::array({Json{{"id", "turn-9"}, {"status", "inProgress"}}})}}));
  broker->retainThread("t1", "/work/p");
  EXPECT_TRUE(transport->calls.empty()) << "the subscription runs as a task";
  loop.runUntilIdle();

  ASSERT_EQ(methods(), (std::vector<std::string>{"thread/resume", "thread/turns/list"}));
  EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "t1"}, {"excludeTurns", true}}));
  const auto* state = thread("t1");
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->subscribed);
  EXPECT_EQ(state->ownerKind, "ours");
  EXPECT_EQ(state->activeTurnID, "turn-9");
  const auto updates = eventsOf<Broker::SettingsUpdated>();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].settings.model, "gpt-5.5");
  EXPECT_EQ(updates[0].settings.cwd, "/work/p");
  EXPECT_EQ(updates[0].settings.ownerKind, "ours");
  EXPECT_EQ(updates[0].settings.activeTurnID, "turn-9");
}

TEST_F(HostCodexBrokerThreadsTest, RetainCountingDecidesWhenTheLastReleaseUnsubscribes) {
  connect(true);
  transport->answers.push_back(scriptedResult(resumeAnswer));
  broker->retainThread("t1");
  broker->retainThread("t1");
  loop.runUntilIdle();
  // The second subscribe task finds the thread subscribed: no second resume.
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/resume", "thread/turns/list"}));
  broker->releaseThread("t1");
  loop.runUntilIdle();
  EXPECT_EQ(brokerRetention(*broker).count("t1"), 1);
  EXPECT_TRUE(thread("t1")->subscribed);
  EXPECT_EQ(methods().size(), 2u);

  transport->answers.push_back(scriptedResult(Json::object()));
  broker->releaseThread("t1");
  EXPECT_FALSE(brokerRetention(*broker).isRetained("t1"));
  loop.runUntilIdle();
  EXPECT_EQ(methods().back(), "thread/unsubscribe");
  EXPECT_EQ(transport->calls.back().params, (Json{{"threadId", "t1"}}));
  EXPECT_FALSE(thread("t1")->subscribed);
  EXPECT_FALSE(thread("t1")->watcher) << "on the shared server nothing is tailed";
}

TEST_F(HostCodexBrokerThreadsTest, TasksRecheckTheCountWhenTheyRun) {
  connect(true);
  // Released before the subscribe task ran: nothing is sent.
  broker->retainThread("t1");
  broker->releaseThread("t1");
  loop.runUntilIdle();
  EXPECT_TRUE(transport->calls.empty());

  // Retained again before the unsubscribe task ran: it stays subscribed.
  transport->answers.push_back(scriptedResult(resumeAnswer));
  broker->retainThread("t1");
  loop.runUntilIdle();
  broker->releaseThread("t1");
  broker->retainThread("t1");
  loop.runUntilIdle();
  EXPECT_TRUE(thread("t1")->subscribed);
  const std::vector<std::string> sent = methods();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/unsubscribe"), 0);
}

TEST_F(HostCodexBrokerThreadsTest, ARunningTurnOrAQueueKeepsTheSubscriptionAfterTheLastRelease) {
  connect(true);
  for (const bool queued : {false, true}) {
    const std::string id = queued ? "queued" : "running";
    transport->answers.push_back(scriptedResult(resumeAnswer));
    broker->retainThread(id);
    loop.runUntilIdle();
    Broker::ThreadState& state = brokerThreads(*broker).state(id);
    if (queued) {
      state.queue.push_back(ChatQueuedSubmissionItem{});
    } else {
      state.activeTurnID = "turn-1";
    }
    const std::size_t before = transport->calls.size();
    broker->releaseThread(id);
    loop.runUntilIdle();
    EXPECT_EQ(transport->calls.size(), before) << id;
    EXPECT_TRUE(thread(id)->subscribed) << id;
  }
}

TEST_F(HostCodexBrokerThreadsTest, OnAPrivateServerRetainAndReleaseSendNothing) {
  connect(false);
  broker->retainThread("t1", "/p");
  loop.runUntilIdle();
  broker->releaseThread("t1");
  loop.runUntilIdle();
  EXPECT_TRUE(transport->calls.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(HostCodexBrokerThreadsTest,
       ResumeRefusedForAnActiveWriterMakesTheThreadDesktopOwnedAndTailed) {
  connect(true);
  transport->answers.push_back(refuseWith(-32600, "thread t1 already has an active writer"));
  broker->retainThread("t1", "/p");
  loop.runUntilIdle();
  const auto* state = thread("t1");
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->subscribed);
  EXPECT_EQ(state->ownerKind, "desktop");
  EXPECT_EQ(state->settings.ownerKind, "desktop");
  EXPECT_TRUE(state->watcher);
  EXPECT_TRUE(eventsOf<Broker::SettingsUpdated>().empty());

  // Any other refusal changes nothing.
  transport->answers.push_back(refuseWith(-32000, "boom"));
  broker->retainThread("t2");
  loop.runUntilIdle();
  EXPECT_EQ(thread("t2"), nullptr);

  // A later successful subscription stops the watcher.
  transport->answers.push_back(scriptedResult(resumeAnswer));
  broker->retainThread("t1");
  loop.runUntilIdle();
  EXPECT_TRUE(thread("t1")->subscribed);
  EXPECT_EQ(thread("t1")->ownerKind, "ours");
  EXPECT_FALSE(thread("t1")->watcher);
}

TEST_F(HostCodexBrokerThreadsTest, AttachLoadedThreadsReadsTheFirst32AndSubscribesTheActiveOnes) {
  connect(true);
  Json ids = Json::array();
  for (int i = 0; i < 40; ++i) ids.push_back("id" + std::to_string(i));
  ids[1] = "";
  brokerThreads(*broker).sideChats()["id2"] = Broker::SideChatState{.parentThreadID = "p", .sideThreadID = "id2"};
  brokerThreads(*broker).state("id3").subscribed = true;
  transport->answers.push_back(scriptedResult(Json{{"data", ids}}));
  // The threads as "thread/read" describes them, by id.
  const std::map<std::string, Json> described = {
      {"id0", Json{{"status", Json{{"type", "Active"}}}, {"cwd", "/a"}}},
      {"id4", Json{{"attached_thread_parent_id", "parent"}, {"status", Json{{"type", "active"}}}}},
      {"id5", Json{{"attachedThreadParentId", ""},
                   {"attached_thread_parent_id", "p"},
                   {"status", Json{{"type", "active"}}}}},
      {"id6", Json{{"source", "EXEC"}, {"status", Json{{"type", "active"}}}}},
      {"id7", Json{{"status", Json{{"type", "idle"}}}}},
  };
  std::vector<std::string> read;
  for (int i = 0; i < 40; ++i) {
    transport->answers.push_back([&](const FakeRPCTransport::Call& call) -> Json {
      if (call.method == "thread/resume") return Json{{"thread", Json::object()}};
      if (call.method == "thread/turns/list") throw StudioCLIError(-32601, "no");
      const std::string id = call.params.at("threadId");
      read.push_back(id);
      const auto found = described.find(id);
      if (found == described.end()) throw StudioCLIError(-32000, "read failed");
      return Json{{"thread", found->second}};
    });
  }
  run(brokerSubscriptions(*broker).attachLoadedThreads());

  EXPECT_EQ(transport->calls[0].method, "thread/loaded/list");
  EXPECT_EQ(transport->calls[0].params, Json::object());
  ASSERT_EQ(read.size(), 29u)
      << "32 looked at, an empty id, a side chat and a subscribed thread skipped";
  EXPECT_EQ(read.front(), "id0");
  EXPECT_EQ(read.back(), "id31");
  std::vector<std::string> resumedIDs;
  for (const auto& call : transport->calls) {
    if (call.method == "thread/resume") resumedIDs.push_back(call.params.at("threadId"));
  }
  EXPECT_EQ(resumedIDs, (std::vector<std::string>{"id0", "id5"}));
  EXPECT_EQ(thread("id0")->ownerKind, "desktop");
  EXPECT_EQ(thread("id0")->cwd, "/a");
  EXPECT_TRUE(brokerRetention(*broker).external().contains("id0"));
  // An externally attached thread stays subscribed when nothing here needs it.
  run(brokerSubscriptions(*broker).unsubscribeThread("id0"));
  EXPECT_TRUE(thread("id0")->subscribed);
}

TEST_F(HostCodexBrokerThreadsTest, UnsubscribeDependsOnTheServerKind) {
  connect(true);
  transport->answers.push_back(scriptedResult(resumeAnswer));
  broker->retainThread("t1");
  loop.runUntilIdle();
  const std::size_t before = transport->calls.size();
  run(brokerSubscriptions(*broker).unsubscribeThread("t1"));
  EXPECT_EQ(transport->calls.size(), before) << "retained on the shared server";
  EXPECT_TRUE(thread("t1")->subscribed);

  // On a private server the thread is unsubscribed and then tailed; a failed
  // request changes nothing of that.
  connect(false);
  transport->answers.push_back(refuseWith(-32000, "gone"));
  run(brokerSubscriptions(*broker).unsubscribeThread("t1"));
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/unsubscribe"}));
  EXPECT_FALSE(thread("t1")->subscribed);
  EXPECT_TRUE(thread("t1")->watcher);
}

TEST_F(HostCodexBrokerThreadsTest, WatchersNeverRegisterThreadsThatHaveNone) {
  brokerSubscriptions(*broker).stopRolloutWatcher("unknown");
  EXPECT_EQ(thread("unknown"), nullptr);
  hasRollout = false;
  brokerSubscriptions(*broker).startRolloutWatcher("no-file");
  EXPECT_EQ(thread("no-file"), nullptr);
  EXPECT_EQ(resolved, (std::vector<std::string>{"no-file"}));
  hasRollout = true;
  brokerSubscriptions(*broker).startRolloutWatcher("t1");
  ASSERT_NE(thread("t1"), nullptr);
  EXPECT_TRUE(thread("t1")->watcher);
  brokerSubscriptions(*broker).startRolloutWatcher("t1");
  EXPECT_EQ(resolved.size(), 2u) << "a running watcher is kept";
  brokerSubscriptions(*broker).stopRolloutWatcher("t1");
  EXPECT_FALSE(thread("t1")->watcher);
}

TEST_F(HostCodexBrokerThreadsTest, RenameTrimsAndCutsToSixtyCharacters) {
  connect(true);
  EXPECT_EQ(run(broker->renameThread("t1", "  \n\t ")), "ok");
  EXPECT_EQ(run(broker->renameThread("", "Name")), "ok");
  EXPECT_TRUE(transport->calls.empty());

  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, skin tone
  const std::string seventy(70, 'x');
  for (int i = 0; i < 2; ++i) transport->answers.push_back(scriptedResult(Json::object()));
  EXPECT_EQ(run(broker->renameThread("t1", "\n " + seventy + " ")), "ok");
  EXPECT_EQ(run(broker->renameThread("t1", emoji)), "ok");
  ASSERT_EQ(transport->calls.size(), 2u);
  EXPECT_EQ(transport->calls[0].method, "thread/name/set");
  EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "t1"}, {"name", std::string(60, 'x')}}));
  EXPECT_EQ(transport->calls[1].params.at("name"), emoji);

  transport->answers.push_back(refuseWith(-32000, "cannot rename"));
  EXPECT_EQ(run(broker->renameThread("t1", "New")), "cannot rename");
}

TEST_F(HostCodexBrokerThreadsTest, ArchiveInterruptsUnsubscribesAndArchivesInOrderWhateverFails) {
  connect(true);
  transport->answers.push_back(scriptedResult(resumeAnswer));
  broker->retainThread("t1");
  loop.runUntilIdle();
  brokerThreads(*broker).state("t1").activeTurnID = "turn-1";
  addApproval("t1");
  addApproval("other");
  transport->calls.clear();
  transport->answers.push_back(refuseWith(-32000, "interrupt failed"));
  transport->answers.push_back(refuseWith(-32000, "unsubscribe failed"));
  transport->answers.push_back(scriptedResult(Json::object()));

  EXPECT_EQ(run(broker->archiveThread("t1")), "ok");
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"turn/interrupt", "thread/unsubscribe", "thread/archive"}));
  EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "t1"}, {"turnId", "turn-1"}}));
  EXPECT_EQ(thread("t1"), nullptr);
  EXPECT_FALSE(brokerRetention(*broker).isRetained("t1"));
  EXPECT_EQ(eventsOf<Broker::ApprovalClosed>().size(), 1u);
  EXPECT_TRUE(broker->pendingApprovalPrompts("t1").empty());
  EXPECT_EQ(brokerApprovals(*broker).records().size(), 1u);
}

TEST_F(HostCodexBrokerThreadsTest, ArchiveFallsBackToDeleteAndTakesAMissingThreadAsDone) {
  connect(false);
  struct Case {
    std::string name;
    std::vector<ScriptedAnswer> answers;
    std::vector<std::string> methods;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"unknown thread", {scriptedResult(Json::object())}, {"thread/archive"}, "ok"},
      {"not found", {refuseWith(-32600, "thread not found: t1")}, {"thread/archive"}, "ok"},
      {"no rollout",
       {refuseWith(-32000, "no rollout found for thread id t1")},
       {"thread/archive"},
       "ok"},
      {"-32601",
       {refuseWith(-32601, "Method not found"), scriptedResult(Json::object())},
       {"thread/archive", "thread/delete"},
       "ok"},
      {"unknown variant",
       {refuseWith(
            -32600,
            "Invalid request: unknown variant `thread/archive`, expected one of `initialize`"),
        scriptedResult(Json::object())},
       {"thread/archive", "thread/delete"},
       "ok"},
      {"delete: not found",
       {refuseWith(-32601, "Method not found"), refuseWith(-32600, "thread not found")},
       {"thread/archive", "thread/delete"},
       "ok"},
      {"delete fails",
       {refuseWith(-32601, "Method not found"), refuseWith(-32000, "delete failed")},
       {"thread/archive", "thread/delete"},
       "delete failed"},
      {"archive fails",
       {refuseWith(-32000, "archive failed")},
       {"thread/archive"},
       "archive failed"},
  };
  for (const Case& c : cases) {
    transport->calls.clear();
    for (const ScriptedAnswer& answer : c.answers) transport->answers.push_back(answer);
    EXPECT_EQ(run(broker->archiveThread("t1")), c.outcome) << c.name;
    EXPECT_EQ(methods(), c.methods) << c.name;
    EXPECT_TRUE(transport->answers.empty()) << c.name;
  }
}

TEST_F(HostCodexBrokerThreadsTest, ArchiveWithoutAConnectionStillForgetsTheThreadThenFails) {
  broker->retainThread("t1", "/p");
  brokerSubscriptions(*broker).startRolloutWatcher("t1");
  addApproval("t1", "turn-1");
  addApproval("t1");
  EXPECT_EQ(run(broker->archiveThread("t1")), "Codex connection closed");
  EXPECT_EQ(thread("t1"), nullptr);
  EXPECT_FALSE(brokerRetention(*broker).isRetained("t1"));
  EXPECT_EQ(eventsOf<Broker::ApprovalClosed>().size(), 2u);
  EXPECT_EQ(brokerApprovals(*broker).records().size(), 0u);
}

// Without an injected resolver the rollout file is looked up in Codex's home
// as it is at each start, not as it was when the broker was made.
TEST(HostCodexBrokerRolloutFiles, DefaultResolverReadsTheCurrentCodexHome) {
  const char* saved = std::getenv("CODEX_HOME");
  const std::string old = saved != nullptr ? saved : "";
  test::TempFolder homes;
  const std::string id = "019b2d1e-0000-7000-8000-000000000001";
  const std::filesystem::path day = homes / "with" / "sessions" / "2026" / "12" / "17";
  std::filesystem::create_directories(day);
  std::ofstream(day / ("rollout-2026-12-17T10-00-00-" + id + ".jsonl")) << "";
  std::filesystem::create_directories(homes / "without");

  ManualEventLoop loop;
  auto broker = Broker::create(loop);
  ::setenv("CODEX_HOME", (homes / "without").c_str(), 1);
  brokerSubscriptions(*broker).startRolloutWatcher(id);
  EXPECT_EQ(broker->threads().find(id), nullptr);
  ::setenv("CODEX_HOME", (homes / "with").c_str(), 1);
  brokerSubscriptions(*broker).startRolloutWatcher(id);
  ASSERT_NE(broker->threads().find(id), nullptr);
  EXPECT_TRUE(broker->threads().find(id)->watcher);
  broker->stop();
  if (saved != nullptr) {
    ::setenv("CODEX_HOME", old.c_str(), 1);
  } else {
    ::unsetenv("CODEX_HOME");
  }
}

}  // namespace
}  // namespace hx
