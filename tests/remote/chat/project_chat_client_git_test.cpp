// Git requests for the chat on screen: what is refused before anything is
// sent, how answers, the minute's expiry and a reset resume each caller once,
// and the change notices the git views count.

#include <gmock/gmock.h>

#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// How one git caller ended, and how often it was resumed.
struct GitCaller {
  int resumed = 0;
  std::string outcome;
  std::optional<GitOperationResult> result;
};

class ChatClientGitTest : public ChatDispatchTest {
 protected:
  // Online with workspace tools, a chat of project "p" on screen.
  void SetUp() override {
    ChatDispatchTest::SetUp();
    goOnline();
    client->supportsWorkspaceTools.set(true);
    shown = savedRoom("p", "T", {}, true);
  }

  ChatWorkspaceScope scope() const { return *client->workspaceScope(); }

  void ask(GitCaller& caller, GitOperationRequest request = {},
           std::optional<ChatWorkspaceScope> in = std::nullopt) {
    const ChatWorkspaceScope target = in ? *in : scope();
    spawn(loop, "git caller", [this, &caller, request, target]() -> Task<void> {
      try {
        caller.result = co_await client->git().request(request, target);
        caller.outcome = "answered";
      } catch (const ProjectChatClient::ModelRequestError& e) {
        caller.outcome = e.message();
      }
      ++caller.resumed;
    });
    loop.runUntilIdle();
  }

  ChatPacket answer(const ChatPacket& request, std::optional<GitOperationResult> result) const {
    ChatPacket p = packet("gitResult");
    p.request = request.request;
    p.room = request.room;
    p.project = request.project;
    p.gitResult = std::move(result);
    return p;
  }

  CachedChatRoom shown;
};

TEST_F(ChatClientGitTest, RequestsThatCannotBeAnsweredFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool otherScope;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not ready", [this] { client->ready.set(false); }, false, "Connect to your computer."},
      {"another chat", [] {}, true, "Connect to your computer."},
      {"no workspace tools", [this] { client->supportsWorkspaceTools.set(false); }, false,
       "Update Halvix Host."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatWorkspaceScope target = scope();
    c.arrange();
    ChatWorkspaceScope asked = target;
    if (c.otherScope) asked.room = Uuid::random();
    GitCaller caller;
    ask(caller, {}, asked);
    EXPECT_EQ(caller.outcome, c.message);
    EXPECT_EQ(caller.resumed, 1);
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_EQ(client->git().waiting(), 0u);
    goOnline();
    client->supportsWorkspaceTools.set(true);
  }
}

TEST_F(ChatClientGitTest, TwoRequestsInFlightAreAnsweredApart) {
  GitCaller first, second;
  ask(first, {.action = GitOperationRequest::Action::status});
  ask(second, {.action = GitOperationRequest::Action::stage, .path = "a b.txt"});
  ASSERT_THAT(sentKinds(), ElementsAre("gitOperation", "gitOperation"));
  const ChatPacket& sentFirst = sent[0];
  EXPECT_EQ(sentFirst.room, shown.id);
  EXPECT_EQ(sentFirst.project, "p");
  EXPECT_EQ(sentFirst.thread, std::nullopt);
  EXPECT_EQ(sentFirst.text, std::nullopt);
  EXPECT_EQ(sent[1].gitOperation->path, "a b.txt");
  EXPECT_NE(sentFirst.request, sent[1].request);

  const GitOperationResult staged{.filePath = "a b.txt"};
  client->handlePacket(answer(sent[1], staged));
  loop.runUntilIdle();
  EXPECT_EQ(second.outcome, "answered");
  EXPECT_EQ(second.result, staged);
  EXPECT_EQ(first.resumed, 0);
  EXPECT_EQ(client->git().waiting(), 1u);

  client->handlePacket(answer(sentFirst, GitOperationResult{}));
  // A second copy of an answer finds nothing left.
  client->handlePacket(answer(sentFirst, GitOperationResult{}));
  loop.runUntilIdle();
  EXPECT_EQ(first.outcome, "answered");
  EXPECT_EQ(first.resumed, 1);
  EXPECT_EQ(second.resumed, 1);
}

TEST_F(ChatClientGitTest, AnUnansweredRequestIsGivenUpAfterAMinuteAndItsLateAnswerIgnored) {
  GitCaller caller;
  ask(caller);
  wait(59.9);
  EXPECT_EQ(caller.resumed, 0);
  wait(0.1);
  EXPECT_EQ(caller.outcome, "Refresh and try again.");
  client->handlePacket(answer(sent[0], GitOperationResult{}));
  wait(1);
  EXPECT_EQ(caller.resumed, 1);
  EXPECT_EQ(caller.outcome, "Refresh and try again.");
}

TEST_F(ChatClientGitTest, AnswersThatNoLongerFitTheChatOnScreenOrCarryAnErrorFail) {
  struct Case {
    const char* name;
    std::function<void(ChatPacket&)> change;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"without result", [](ChatPacket& p) { p.gitResult.reset(); }, "Open Git again."},
      {"another project", [](ChatPacket& p) { p.project = "q"; }, "Open Git again."},
      {"another room", [](ChatPacket& p) { p.room = Uuid::random(); }, "Open Git again."},
      {"no room", [](ChatPacket& p) { p.room.reset(); }, "Open Git again."},
      {"chat switched meanwhile", [this](ChatPacket&) { savedRoom("p", "U", {}, true); },
       "Open Git again."},
      {"error", [](ChatPacket& p) { p.gitResult->error = "Nothing to commit."; },
       "Nothing to commit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Access::enterRoom(*client, shown);
    sent.clear();
    GitCaller caller;
    ask(caller);
    ASSERT_EQ(sent.size(), 1u);
    ChatPacket reply = answer(sent[0], GitOperationResult{.diff = "+x"});
    c.change(reply);
    client->handlePacket(reply);
    loop.runUntilIdle();
    EXPECT_EQ(caller.outcome, c.outcome);
    EXPECT_EQ(caller.resumed, 1);
    EXPECT_EQ(client->git().waiting(), 0u);
  }
}

TEST_F(ChatClientGitTest, AResetFailsEveryWaitingRequestOnceAndTheirExpiriesFindNothing) {
  GitCaller first, second;
  ask(first);
  ask(second);
  client->ready.set(false);
  loop.runUntilIdle();
  EXPECT_EQ(first.outcome, "Reconnect to refresh Git.");
  EXPECT_EQ(second.outcome, "Reconnect to refresh Git.");
  wait(61);
  EXPECT_EQ(first.resumed, 1);
  EXPECT_EQ(second.resumed, 1);
}

TEST_F(ChatClientGitTest, ChangeNoticesCountPerProjectAndNeedOne) {
  client->handlePacket(packet("gitChanged"));
  EXPECT_THAT(client->gitUpdates.get(), IsEmpty());
  for (int i = 0; i < 2; ++i) {
    ChatPacket p = packet("gitChanged");
    p.project = "p";
    client->handlePacket(p);
  }
  EXPECT_EQ(client->gitUpdates.get(), (std::map<std::string, int>{{"p", 2}}));
}

}  // namespace
}  // namespace hx::test
