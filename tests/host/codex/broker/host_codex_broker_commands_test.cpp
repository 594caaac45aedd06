// Chat commands against a scripted transport: the texts a device is shown
// when a command cannot run, the requests each command makes, and the
// events that report its success.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
using CommandCall = test::FakeRPCTransport::Call;
using Command = ChatSlashActionRequest::Command;

class HostCodexBrokerCommandsTest : public test::ScriptedBrokerTest {
 protected:
  void SetUp() override {
    Broker::Options options;
    options.writerLockChecker = [](const std::string&) { return false; };
    options.rolloutPathResolver = [this](const std::string&) { return rollout.string(); };
    std::ofstream(rollout.string()).flush();
    makeBroker(std::move(options));
  }

  void run(std::optional<std::string> thread, Command command, std::optional<std::string> argument = std::nullopt,
           std::optional<std::string> baseBranch = std::nullopt) {
    blockOn(loop, broker->runCommand(std::move(thread), "/work",
                                     ChatSlashActionRequest{.command = command,
                                                            .argument = std::move(argument),
                                                            .baseBranch = std::move(baseBranch)},
                                     std::nullopt));
  }
  void clear() {
    transport->calls.clear();
    transport->answers.clear();
    events.clear();
  }

  test::TempFolder folder;
  std::filesystem::path rollout = folder.path() / "rollout.jsonl";
};

TEST_F(HostCodexBrokerCommandsTest, CommandsThatCannotRunSayWhy) {
  struct Case {
    const char* name;
    std::optional<std::string> thread;
    Command command;
    std::optional<std::string> argument;
    std::optional<Json> forkAnswer;
    std::string text;
  };
  const Json forkWithoutID = Json{{"thread", {{"id", ""}}}};
  const Case cases[] = {
      {"plan without a thread", std::nullopt, Command::plan, "on", std::nullopt, "Send a message first."},
      {"goal without a thread", "", Command::goalSet, "Ship", std::nullopt, "Open a chat first."},
      {"blank goal", "thr", Command::goalSet, " \n ", std::nullopt, "Add a goal."},
      {"compact without a thread", std::nullopt, Command::compact, std::nullopt, std::nullopt, "No chat to compact."},
      {"fork without a thread", std::nullopt, Command::fork, std::nullopt, std::nullopt, "No chat to fork."},
      {"takeover without a thread", "", Command::takeover, std::nullopt, std::nullopt, "No chat to fork."},
      {"fork answered without an id", "thr", Command::fork, std::nullopt, forkWithoutID, "Couldn't fork chat."},
      {"takeover answered without a thread", "thr", Command::takeover, std::nullopt, Json{{"thread", "thr-2"}},
       "Couldn't fork chat."},
      {"side without a thread", std::nullopt, Command::side, "Why?", std::nullopt, "Open a chat first."},
      {"blank question", "thr", Command::side, "\t", std::nullopt, "Add a question."},
      {"side answered without an id", "thr", Command::side, "Why?", Json::object(), "Couldn't open side chat."},
      {"review without a thread", std::nullopt, Command::review, std::nullopt, std::nullopt, "Open a chat first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.forkAnswer) answer(*c.forkAnswer);
    try {
      run(c.thread, c.command, c.argument);
      ADD_FAILURE() << "no error";
    } catch (const StudioCLIError& error) {
      EXPECT_EQ(error.code(), -1);
      EXPECT_EQ(error.message(), c.text);
    }
    EXPECT_EQ(transport->calls.size(), c.forkAnswer ? 1u : 0u);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(brokerThreads(*broker).sideChats().empty());
  }

  // Clearing no goal and creating a worktree succeed without a request.
  clear();
  run(std::nullopt, Command::goalClear);
  run("thr", Command::createWorktree);
  EXPECT_TRUE(transport->calls.empty());
  EXPECT_TRUE(events.empty());

  // Without a connection that error comes first.
  transport->alive = false;
  Broker::Options options;
  options.transportFactory = []() -> Task<std::shared_ptr<CodexRPCTransport>> {
    throw StudioLaunchError(StudioLaunchError::Kind::missingCLI);
    co_return nullptr;
  };
  const auto unconnected = Broker::create(loop, options);
  EXPECT_THROW(blockOn(loop, unconnected->runCommand(std::nullopt, "/work", {.command = Command::plan}, std::nullopt)),
               StudioLaunchError);
}

TEST_F(HostCodexBrokerCommandsTest, PlanModeFollowsTheWordOrToggles) {
  Broker::ThreadState& state = brokerThreads(*broker).state("thr", "/work");
  state.subscribed = true;
  // Codex takes a mode only with a model.
  state.settings.model = "gpt-5.5";
  struct Case {
    std::optional<std::string> argument;
    std::string mode;
    std::string notice;
  };
  const Case cases[] = {
      {std::nullopt, "plan", "Plan mode on."},   // toggles from default
      {std::nullopt, "default", "Plan mode off."},  // and back
      {" ON \n", "plan", "Plan mode on."},
      {"Exit", "default", "Plan mode off."},
      {"1", "plan", "Plan mode on."},
      {"whatever", "default", "Plan mode off."},  // toggles from plan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument.value_or("(none)"));
    clear();
    answer(Json::object());
    run("thr", Command::plan, c.argument);
    ASSERT_EQ(methods(), std::vector<std::string>{"thread/settings/update"});
    EXPECT_EQ(transport->calls[0].params["collaborationMode"]["mode"], c.mode);
    const auto notices = eventsOf<Broker::Notice>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (Broker::Notice{"thr", c.notice}));
  }
}

TEST_F(HostCodexBrokerCommandsTest, GoalsAreSetTrimmedAndCleared) {
  answer(Json::object());
  run("thr", Command::goalSet, "  Ship the release \n");
  EXPECT_EQ(transport->calls[0].method, "thread/goal/set");
  EXPECT_EQ(transport->calls[0].params,
            (Json{{"threadId", "thr"}, {"origin", "user"}, {"objective", "Ship the release"}, {"status", "active"}}));
  auto settings = eventsOf<Broker::SettingsUpdated>();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].settings.goalText, "Ship the release");
  EXPECT_EQ(settings[0].settings.goalStatus, "active");

  clear();
  answer(Json::object());
  run("thr", Command::goalClear);
  EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "thr"}, {"origin", "user"}}));
  settings = eventsOf<Broker::SettingsUpdated>();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_FALSE(settings[0].settings.goalText);
  EXPECT_FALSE(settings[0].settings.goalStatus);

  // A refused goal is thrown and changes nothing.
  clear();
  fail(-32600, "goals are off");
  EXPECT_THROW(run("thr", Command::goalSet, "Again"), StudioCLIError);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(broker->threads().find("thr")->settings.goalText);
}

TEST_F(HostCodexBrokerCommandsTest, CompactionSubscribesOnlyForItsOwnLength) {
  struct Case {
    const char* name;
    bool subscribed;
    bool compactFails;
    std::vector<std::string> methods;
    bool subscribedAfter;
  };
  const Case cases[] = {
      {"followed", true, false, {"thread/compact/start"}, true},
      {"not followed", false, false, {"thread/resume", "thread/compact/start", "thread/unsubscribe"}, false},
      {"not followed, refused", false, true, {"thread/resume", "thread/compact/start", "thread/unsubscribe"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    brokerThreads(*broker).state("thr", "/work").subscribed = c.subscribed;
    if (!c.subscribed) answer(Json{{"thread", {{"id", "thr"}}}});
    if (c.compactFails) {
      fail(-32600, "nothing to compact");
    } else {
      answer(Json::object());
    }
    if (!c.subscribed) answer(Json::object());
    if (c.compactFails) {
      EXPECT_THROW(run("thr", Command::compact), StudioCLIError);
      EXPECT_TRUE(eventsOf<Broker::Notice>().empty());
    } else {
      run("thr", Command::compact);
      EXPECT_EQ(eventsOf<Broker::Notice>(), (std::vector<Broker::Notice>{{"thr", "Compacting\u2026"}}));
    }
    EXPECT_EQ(methods(), c.methods);
    EXPECT_EQ(broker->threads().find("thr")->subscribed, c.subscribedAfter);
  }
}

TEST_F(HostCodexBrokerCommandsTest, AForkRebindsTheChatOnceAndStopsTailingTheSource) {
  for (const Command command : {Command::fork, Command::takeover}) {
    reset();
    brokerThreads(*broker).state("thr", "/work");
    brokerSubscriptions(*broker).startRolloutWatcher("thr");
    ASSERT_TRUE(broker->threads().find("thr")->watcher);
    answer(Json{{"thread", {{"id", "new-1"}}}, {"model", "gpt-5.5"}});
    fail(-32600, "not subscribed");  // ignored
    run("thr", command);

    EXPECT_EQ(methods(), (std::vector<std::string>{"thread/fork", "thread/unsubscribe"}));
    EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "thr"}, {"excludeTurns", true}}));
    EXPECT_EQ(transport->calls[1].params, (Json{{"threadId", "new-1"}}));
    const auto bound = eventsOf<Broker::ThreadBound>();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].oldThreadID, "thr");
    EXPECT_EQ(bound[0].newThreadID, "new-1");
    EXPECT_EQ(bound[0].cwd, "/work");
    EXPECT_EQ(bound[0].notice, "Chat forked.");
    ASSERT_TRUE(bound[0].settings);
    EXPECT_EQ(bound[0].settings->model, "gpt-5.5");
    EXPECT_EQ(bound[0].settings->ownerKind, "ours");
    EXPECT_FALSE(broker->threads().find("thr")->watcher);
    const Broker::ThreadState* fork = broker->threads().find("new-1");
    ASSERT_NE(fork, nullptr);
    EXPECT_FALSE(fork->subscribed);
    EXPECT_TRUE(fork->watcher);
  }
}

TEST_F(HostCodexBrokerCommandsTest, ASideQuestionThatCannotStartIsAnsweredWithItsFailure) {
  answer(Json{{"thread", {{"id", "side-1"}}}});
  fail(-32000, "model busy");
  answer(Json::object());
  run("thr", Command::side, "  Why is the sky blue? ");

  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/fork", "turn/start", "thread/unsubscribe"}));
  EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "thr"}, {"excludeTurns", true}, {"attachToSource", true}}));
  const Json& start = transport->calls[1].params;
  EXPECT_EQ(start["threadId"], "side-1");
  EXPECT_EQ(start["input"], (Json{{{"type", "text"}, {"text", "Why is the sky blue?"}, {"text_elements", Json::array()}}}));
  EXPECT_TRUE(Uuid::parse(start["clientUserMessageId"].get<std::string>()));
  EXPECT_EQ(transport->calls[2].params, (Json{{"threadId", "side-1"}}));

  const auto replies = eventsOf<Broker::SideReply>();
  ASSERT_EQ(replies.size(), 2u);
  const ChatSideChatReply opened{.parentThreadID = "thr",
                                 .sideThreadID = "side-1",
                                 .question = "Why is the sky blue?",
                                 .isStreaming = true};
  EXPECT_EQ(replies[0], (Broker::SideReply{"thr", opened}));
  ChatSideChatReply failed = opened;
  failed.isStreaming = false;
  failed.error = "model busy";
  EXPECT_EQ(replies[1], (Broker::SideReply{"thr", failed}));
  EXPECT_TRUE(brokerThreads(*broker).sideChats().empty());

  // A started side turn is recorded for the item stream.
  clear();
  answer(Json{{"thread", {{"id", "side-2"}}}});
  answer(Json{{"turn", {{"id", "turn-s"}}}});
  run("thr", Command::side, "And the sea?");
  ASSERT_TRUE(brokerThreads(*broker).sideChats().contains("side-2"));
  EXPECT_EQ(brokerThreads(*broker).sideChats().at("side-2").activeTurnID, "turn-s");
  EXPECT_TRUE(brokerThreads(*broker).sideChats().at("side-2").isStreaming);
  EXPECT_EQ(eventsOf<Broker::SideReply>().size(), 1u);
  EXPECT_EQ(broker->threads().find("side-2"), nullptr);
}

TEST_F(HostCodexBrokerCommandsTest, AReviewResumesTheThreadAndSendsItsTarget) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> baseBranch;
    Json target;
  };
  const Case cases[] = {
      {"base: Main", std::nullopt, Json{{"type", "baseBranch"}, {"branch", "Main"}}},
      {"look at the parser", " release ", Json{{"type", "baseBranch"}, {"branch", " release "}}},
      {"  look at the parser ", std::nullopt, Json{{"type", "custom"}, {"instructions", "look at the parser"}}},
      {"Base:", std::nullopt, Json{{"type", "uncommittedChanges"}}},
      {std::nullopt, std::nullopt, Json{{"type", "uncommittedChanges"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.dump());
    clear();
    brokerThreads(*broker).state("thr").subscribed = true;
    answer(Json{{"thread", {{"id", "thr"}}}, {"model", "gpt-5.5"}});
    answer(Json::object());
    run("thr", Command::review, c.argument, c.baseBranch);
    ASSERT_EQ(methods(), (std::vector<std::string>{"thread/resume", "review/start"}));
    EXPECT_EQ(transport->calls[1].params, (Json{{"threadId", "thr"}, {"target", c.target}}));
    const Broker::ThreadState* state = broker->threads().find("thr");
    EXPECT_TRUE(state->subscribed);
    EXPECT_EQ(state->ownerKind, "ours");
    EXPECT_EQ(state->settings.model, "gpt-5.5");
  }
}

}  // namespace
}  // namespace hx
