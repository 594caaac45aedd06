// Opening, interrupting and reading threads, and the chat commands, with
// the broker on the real Codex app-server (npm, pinned) and the mock model:
// on the shared server beside the desktop app's client, and on a private one.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/studio_errors.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/shared_broker_peer.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using Message = test::AppServerSession::Message;
using Command = ChatSlashActionRequest::Command;

Json openedInput(const std::string& text) {
  return Json::array({{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}}});
}

class HostCodexBrokerOpenPeerTest : public test::SharedBrokerPeerTest {
 protected:
  // A thread of the desktop with one finished turn.
  std::string threadWithATurn(test::AppServerSession& desktop) {
    const std::string thread = desktop.startThread(home->workspace().string());
    model.enqueue(Json::array({Json::array({{{"text", "Hello."}}})}));
    desktop.runTurn(thread, "Hi.");
    return thread;
  }
  // Waits for the turn's end as the desktop sees it; gives its status.
  std::optional<std::string> turnEnd(test::AppServerSession& desktop, const std::string& turnID) {
    const auto ended = [&](const Message& m) {
      return m.method == "turn/completed" && m.params.value("turn", Json::object()).value("id", "") == turnID;
    };
    if (!desktop.waitFor(ended)) return std::nullopt;
    return desktop.messages()[*desktop.find(ended)].params["turn"].value("status", "");
  }
  // The methods the broker called about `thread`, in order.
  std::vector<std::string> methodsSentFor(const std::string& thread) const {
    std::vector<std::string> methods;
    for (const auto& call : recorder->calls) {
      if (call.params.is_object() && call.params.value("threadId", "") == thread) methods.push_back(call.method);
    }
    return methods;
  }
  void command(const std::string& thread, Command which, std::optional<std::string> argument = std::nullopt) {
    run(broker->runCommand(thread, home->workspace().string(),
                           ChatSlashActionRequest{.command = which, .argument = std::move(argument)}, std::nullopt));
  }
};

TEST_F(HostCodexBrokerOpenPeerTest, OpeningOnTheSharedServerResumesAndAnInterruptEndsTheTurn) {
  ASSERT_TRUE(connectBroker(true));
  test::AppServerSession& desktop = openDesktop();
  const std::string workspace = home->workspace().string();
  const std::string thread = threadWithATurn(desktop);
  // The goal comes while the turn runs: set on an idle thread, Codex would
  // start a turn of its own toward it.
  const std::string held = startHeldTurn(desktop, thread, Json::array({{{"text", "Working."}}}));
  desktop.call("thread/goal/set",
               Json{{"threadId", thread}, {"origin", "user"}, {"objective", "Ship it"}, {"status", "active"}});
  desktop.call("thread/queue/add", Json{{"threadId", thread},
                                        {"input", openedInput("Next, please.")},
                                        {"clientUserMessageId", Uuid::random().toString()}});

  const Broker::OpenedThread opened = run(broker->openThread(thread, workspace));
  ASSERT_TRUE(opened.settings);
  // The broker may already follow the desktop's running thread on the
  // desktop's behalf; opening it alone does not make it the host's.
  EXPECT_TRUE(opened.settings->ownerKind == "ours" || opened.settings->ownerKind == "desktop");
  EXPECT_EQ(opened.settings->model, "gpt-5.5");
  EXPECT_EQ(opened.settings->cwd, workspace);
  EXPECT_EQ(opened.settings->activeTurnID, held);
  EXPECT_EQ(opened.settings->goalText, "Ship it");
  EXPECT_EQ(opened.settings->goalStatus, "active");
  ASSERT_EQ(opened.queue.size(), 1u);
  EXPECT_EQ(opened.queue[0].text, "Next, please.");
  EXPECT_EQ(recorder->paramsOf("thread/resume"),
            std::vector<Json>{(Json{{"threadId", thread}, {"excludeTurns", true}})});
  EXPECT_TRUE(broker->threads().find(thread)->subscribed);
  EXPECT_FALSE(broker->threads().find(thread)->watcher);

  // The queued message stays out of the way of what follows.
  desktop.call("thread/queue/delete", Json{{"threadId", thread}, {"queuedSubmissionId", opened.queue[0].id}});

  // A plain text steers the held turn. Codex may ask the model again with
  // the steer in it; that answer is held too, so the turn runs until the
  // interrupt.
  model.enqueue(Json::array({Json{{"items", Json::array({{{"text", "Looking."}}})}, {"hold", true}}}));
  run(broker->sendMessage(thread, held, "Also look at the tests.", Uuid::random()));
  ASSERT_FALSE(recorder->paramsOf("turn/steer").empty());
  EXPECT_EQ(recorder->paramsOf("turn/steer").back().value("expectedTurnId", ""), held);
  EXPECT_TRUE(recorder->paramsOf("turn/start").empty());

  // Codex refuses an interrupt that names no turn.
  EXPECT_THROW(desktop.call("turn/interrupt", Json{{"threadId", thread}}), StudioCLIError);

  // Without a turn id the broker names the one it learnt.
  run(broker->interruptTurn(thread, std::nullopt));
  EXPECT_EQ(recorder->paramsOf("turn/interrupt").back(), (Json{{"threadId", thread}, {"turnId", held}}));
  EXPECT_EQ(turnEnd(desktop, held), "interrupted");
  model.dropPending();

  // With one, that one.
  const std::string second = startHeldTurn(desktop, thread, Json::array({{{"text", "Again."}}}));
  run(broker->interruptTurn(thread, second));
  EXPECT_EQ(recorder->paramsOf("turn/interrupt").back(), (Json{{"threadId", thread}, {"turnId", second}}));
  EXPECT_EQ(turnEnd(desktop, second), "interrupted");

  // An idle thread is sent nothing.
  const std::string idle = threadWithATurn(desktop);
  run(broker->openThread(idle, workspace));
  const std::size_t interrupts = recorder->paramsOf("turn/interrupt").size();
  run(broker->interruptTurn(idle, std::nullopt));
  EXPECT_EQ(recorder->paramsOf("turn/interrupt").size(), interrupts);
}

TEST_F(HostCodexBrokerOpenPeerTest, OnAPrivateServerOpeningNeverResumesAndTailsTheRollout) {
  test::AppServerSession& other = openOwnServer();
  const std::string thread = threadWithATurn(other);
  other.transport().close();
  clients.clear();

  ASSERT_TRUE(connectBroker(false));
  const Broker::OpenedThread opened = run(broker->openThread(thread, home->workspace().string()));
  const std::vector<std::string> sent = methodsSent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/resume"), 0);
  const Broker::ThreadState* state = broker->threads().find(thread);
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->subscribed);
  EXPECT_EQ(state->ownerKind, "ours");
  EXPECT_TRUE(state->watcher) << "followed through its rollout file";
  ASSERT_TRUE(opened.settings);
  EXPECT_EQ(opened.settings->ownerKind, "ours");
}

TEST_F(HostCodexBrokerOpenPeerTest, TheHistoryOfARealThread) {
  ASSERT_TRUE(connectBroker(true));
  test::AppServerSession& desktop = openDesktop();
  const std::string thread = threadWithATurn(desktop);
  const StudioCLIThreadSnapshot snapshot = run(broker->readThreadHistory(thread, false));
  ASSERT_EQ(snapshot.turns.size(), 1u);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& item : snapshot.turns[0].items) lines.emplace_back(item.role, item.text);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{"user", "Hi."}, {"assistant", "Hello."}}));
  EXPECT_EQ(snapshot.turns[0].finishedStatus, "completed");
}

TEST_F(HostCodexBrokerOpenPeerTest, CommandsOnTheSharedServer) {
  startSharedServerWithoutBroker();
  test::AppServerSession& desktop = openDesktop();
  const std::string thread = threadWithATurn(desktop);
  const std::string other = threadWithATurn(desktop);
  ASSERT_TRUE(connectBroker(true));

  // Plan mode: on, toggled off, on again, off by word.
  const std::vector<std::pair<std::optional<std::string>, std::string>> plans = {
      {"on", "Plan mode on."}, {std::nullopt, "Plan mode off."}, {std::nullopt, "Plan mode on."}, {"OFF", "Plan mode off."}};
  for (const auto& [argument, notice] : plans) {
    command(thread, Command::plan, argument);
    EXPECT_EQ(eventsOf<Broker::Notice>().back(), (Broker::Notice{thread, notice}));
  }

  // The goal, as the desktop reads it back.
  command(thread, Command::goalSet, "  Ship the release ");
  EXPECT_EQ(eventsOf<Broker::SettingsUpdated>().back().settings.goalText, "Ship the release");
  EXPECT_EQ(desktop.call("thread/goal/get", Json{{"threadId", thread}})["goal"].value("objective", ""),
            "Ship the release");
  command(thread, Command::goalClear);
  EXPECT_FALSE(eventsOf<Broker::SettingsUpdated>().back().settings.goalText);
  const Json cleared = desktop.call("thread/goal/get", Json{{"threadId", thread}});
  EXPECT_TRUE(!cleared.contains("goal") || cleared["goal"].is_null()) << cleared.dump();

  // Compacting a thread the broker does not follow subscribes it for the
  // command only. Calls about the first thread (its running-turn look-up
  // after the goal's changes) may still come meanwhile: only those naming
  // this one count.
  recorder->calls.clear();
  command(other, Command::compact);
  const std::vector<std::string> compacting = methodsSentFor(other);
  ASSERT_GE(compacting.size(), 2u);
  // The compaction's own run status may make the broker ask for the
  // running turn between the two.
  EXPECT_EQ(compacting.front(), "thread/resume");
  EXPECT_NE(std::find(compacting.begin(), compacting.end(), "thread/compact/start"), compacting.end());
  const Broker::ThreadState* compacted = broker->threads().find(other);
  if (!compacted->activeTurnID) {
    EXPECT_EQ(compacting.back(), "thread/unsubscribe");
    EXPECT_FALSE(compacted->subscribed);
  }
  EXPECT_EQ(eventsOf<Broker::Notice>().back(), (Broker::Notice{other, "Compacting\u2026"}));

  // A fork rebinds the chat once.
  brokerSubscriptions(*broker).startRolloutWatcher(thread);
  command(thread, Command::fork);
  const auto bound = eventsOf<Broker::ThreadBound>();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].oldThreadID, thread);
  EXPECT_NE(bound[0].newThreadID, thread);
  EXPECT_EQ(bound[0].notice, "Chat forked.");
  EXPECT_FALSE(broker->threads().find(thread)->watcher);
  ASSERT_NE(broker->threads().find(bound[0].newThreadID), nullptr);
  EXPECT_FALSE(broker->threads().find(bound[0].newThreadID)->subscribed);

  // A side question runs its own turn.
  model.enqueue(Json::array({Json::array({{{"text", "Because of scattering."}}})}));
  command(thread, Command::side, "Why is the sky blue?");
  const auto replies = eventsOf<Broker::SideReply>();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0].reply.question, "Why is the sky blue?");
  EXPECT_TRUE(replies[0].reply.isStreaming);
  EXPECT_FALSE(replies[0].reply.error);
  const std::string side = replies[0].reply.sideThreadID;
  ASSERT_TRUE(brokerThreads(*broker).sideChats().contains(side));
  EXPECT_TRUE(brokerThreads(*broker).sideChats().at(side).activeTurnID);
  EXPECT_TRUE(loop.runUntil(
      [&] { return model.requests().dump().find("Why is the sky blue?") != std::string::npos; }, Seconds(60)));

  // A review against a branch of the workspace.
  const std::string git = "git -C '" + home->workspace().string() + "' -c user.name=t -c user.email=t@example.com ";
  ASSERT_EQ(std::system((git + "commit -q --allow-empty -m start && " + git + "branch Main").c_str()), 0);
  command(thread, Command::review, "base: Main");
  EXPECT_EQ(recorder->paramsOf("review/start").back(),
            (Json{{"threadId", thread}, {"target", {{"type", "baseBranch"}, {"branch", "Main"}}}}));
  EXPECT_TRUE(broker->threads().find(thread)->subscribed);
}

}  // namespace
}  // namespace hx
