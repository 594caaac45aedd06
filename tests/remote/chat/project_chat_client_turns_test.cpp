// Answers to the computer's approvals, a thread's running state and a trace's
// expansion, the one-line status of a chat's turn, and the controls of the
// selected chat's turn.

#include <gmock/gmock.h>

#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using Option = ChatApproval::DecisionOption;
using Answers = std::map<std::string, std::string>;

class ChatClientTurnsTest : public ChatDispatchTest {
 protected:
  ChatApproval pending(std::optional<Uuid> room = std::nullopt,
                       std::optional<std::vector<Option>> decisions = std::nullopt) {
    ChatApproval a{
        .id = Uuid::random(), .room = room, .title = "Run touch?", .detail = "touch approved.txt"};
    a.decisions = std::move(decisions);
    client->approvals.modify([&](auto& all) { all.push_back(a); });
    return a;
  }
  void running(const Uuid& room, std::optional<std::string> turn) {
    client->roomSettings.modify(
        [&](auto& all) { all[room] = ChatThreadLiveSettings{.activeTurnID = std::move(turn)}; });
  }
  static ChatLine traceLine(const std::string& turn, ChatTraceStepStatus status,
                            std::vector<ChatTraceStep> steps = {}) {
    ChatLine line = chatLine("trace", "", 1000, turn);
    line.turnTrace = ChatTurnTrace{.turnID = turn, .steps = std::move(steps), .turnStatus = status};
    return line;
  }
  static ChatLine streaming(const std::string& turn, std::string text) {
    ChatLine line = chatLine("assistant", std::move(text), 1001, turn);
    line.isStreaming = true;
    return line;
  }
};

// --- Approvals ---------------------------------------------------------------------------

TEST_F(ChatClientTurnsTest, AnApprovalIsAnsweredOnceWithTheDecisionItsFormGives) {
  using ChatClient = ProjectChatClient;
  struct Case {
    const char* name;
    std::optional<std::vector<Option>> decisions;
    std::function<void(ChatClient&, const ChatApproval&)> answer;
    std::optional<std::string> decision;
    bool accepted;
    std::optional<Answers> answers;
  };
  const std::vector<Option> options{
      {"accept", "Yes", false}, {"cancel", "Stop", true}, {"decline", "No", true}};
  const Answers typed{{"q1", "blue"}};
  const std::vector<Case> cases{
      {"accept", options, [](ChatClient& c, const ChatApproval& a) { c.pendingApprovals().answer(a, true); },
       "accept", true, std::nullopt},
      {"decline: the first destructive option", options,
       [](ChatClient& c, const ChatApproval& a) { c.pendingApprovals().answer(a, false); }, "cancel", false,
       std::nullopt},
      {"decline without options", std::nullopt,
       [](ChatClient& c, const ChatApproval& a) { c.pendingApprovals().answer(a, false); }, "decline", false,
       std::nullopt},
      {"the question form", std::nullopt,
       [&](ChatClient& c, const ChatApproval& a) {
         c.pendingApprovals().answer(a, std::string("accept"), true, typed);
       },
       "accept", true, typed},
      {"acceptForSession, acceptance derived", std::nullopt,
       [](ChatClient& c, const ChatApproval& a) {
         c.pendingApprovals().answer(a, std::string("acceptForSession"), std::nullopt, std::nullopt);
       },
       "acceptForSession", true, std::nullopt},
      {"another decision without answers", std::nullopt,
       [](ChatClient& c, const ChatApproval& a) {
         c.pendingApprovals().answer(a, std::string("skip"), std::nullopt, std::nullopt);
       },
       "skip", false, std::nullopt},
      {"another decision with answers", std::nullopt,
       [&](ChatClient& c, const ChatApproval& a) {
         c.pendingApprovals().answer(a, std::string("skip"), std::nullopt, typed);
       },
       "skip", true, typed},
      {"no decision, no answers", std::nullopt,
       [](ChatClient& c, const ChatApproval& a) {
         c.pendingApprovals().answer(a, std::nullopt, std::nullopt, std::nullopt);
       },
       std::nullopt, false, std::nullopt},
  };
  goOnline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    const ChatApproval a = pending(Uuid::random(), c.decisions);
    c.answer(*client, a);
    // The second answer finds nothing left to answer.
    c.answer(*client, a);
    ASSERT_THAT(sent, SizeIs(1));
    const ChatPacket& p = sent.front();
    EXPECT_EQ(p.kind, "approvalAnswer");
    EXPECT_EQ(p.request, a.id);
    EXPECT_EQ(p.room, a.room);
    EXPECT_EQ(p.approvalDecision, c.decision);
    EXPECT_EQ(p.accepted, c.accepted);
    EXPECT_EQ(p.questionAnswers, c.answers);
    EXPECT_THAT(client->approvals.get(), IsEmpty());
  }
}

TEST_F(ChatClientTurnsTest, AnApprovalWithoutARoomIsAnsweredForTheSelectedOne) {
  goOnline();
  client->pendingApprovals().answer(pending(), true);
  const CachedChatRoom selected = savedRoom("/src/app", "T1", {}, true);
  client->pendingApprovals().answer(pending(), true);
  ASSERT_THAT(sent, SizeIs(2));
  EXPECT_EQ(sent[0].room, std::nullopt);
  EXPECT_EQ(sent[1].room, selected.id);
}

TEST_F(ChatClientTurnsTest, AnAnswerThatCannotLeaveKeepsTheApprovalInItsPlace) {
  const ChatApproval first = pending(), second = pending(), third = pending();
  // Not connected: nothing happens at all.
  client->pendingApprovals().answer(second, true);
  EXPECT_EQ(client->toast.get(), std::nullopt);
  // Connected, but the channel refuses the packet.
  client->ready.set(true);
  client->pendingApprovals().answer(second, true);
  EXPECT_THAT(client->approvals.get(), ElementsAre(first, second, third));
  EXPECT_EQ(client->toast.get(), "Message failed.");
}

TEST_F(ChatClientTurnsTest, ApprovalsOfAGoneThreadOrItsRoomsAreDropped) {
  const Uuid room = Uuid::random();
  pending();
  client->approvals.modify([&](auto& all) { all.back().threadID = "T1"; });
  pending(room);
  const ChatApproval other = pending(Uuid::random());
  client->pendingApprovals().drop("T1", {room});
  EXPECT_THAT(client->approvals.get(), ElementsAre(other));
}

// --- Running state and traces ------------------------------------------------------------

TEST_F(ChatClientTurnsTest, AThreadRunsByItsRoomsLiveSettingsOrTheRunningSet) {
  const CachedRoomSummary summary = summarise("/src/app", "T2");
  const Uuid live = Uuid::random();
  running(live, "turn-1");
  client->runningThreadIDs.set({"T2", ""});
  struct Case {
    const char* name;
    std::optional<Uuid> room;
    std::optional<std::string> thread;
    bool expected;
  };
  for (const Case& c : {Case{"live settings, empty running set", live, std::nullopt, true},
                        Case{"the thread given", std::nullopt, "T2", true},
                        Case{"the room's thread from the index", summary.id, std::nullopt, true},
                        Case{"an empty thread", std::nullopt, "", false},
                        Case{"neither", std::nullopt, std::nullopt, false},
                        Case{"another thread", Uuid::random(), "T3", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client->turns().isThreadRunning(c.room, c.thread), c.expected);
  }
}

TEST_F(ChatClientTurnsTest, ATraceWithoutAStoredFlagFlipsFromItsOwnState) {
  const ChatTurnTrace live{.turnID = "A", .turnStatus = ChatTraceStepStatus::running};
  const ChatTurnTrace settled{.turnID = "B", .turnStatus = ChatTraceStepStatus::completed};
  client->turns().toggleTraceExpansion("A", live);
  client->turns().toggleTraceExpansion("B", settled);
  EXPECT_EQ(client->traceManualExpansion.get(),
            (std::map<std::string, bool>{{"A", false}, {"B", true}}));
  client->turns().toggleTraceExpansion("A", live);
  EXPECT_EQ(client->traceManualExpansion->at("A"), true);
}

TEST_F(ChatClientTurnsTest, TheTurnsStatusTellsWhatItIsDoing) {
  const auto command = ChatTraceStep::make("s1", ChatTraceStepKind::commandExecution,
                                           ChatTraceStepStatus::running, "ls", "");
  struct Case {
    const char* name;
    std::vector<ChatLine> lines;
    std::optional<std::string> activeTurn;
    bool approval;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"an approval without a turn", {}, std::nullopt, true, "Waiting for approval…"},
      {"no turn", {chatLine("user", "hi", 1)}, std::nullopt, false, std::nullopt},
      {"the active turn's trace, not a newer one of another turn",
       {traceLine("B", ChatTraceStepStatus::running),
        traceLine("A", ChatTraceStepStatus::running, {command})},
       "B",
       false,
       "Thinking…"},
      {"without an active turn the newest running trace",
       {traceLine("B", ChatTraceStepStatus::running),
        traceLine("A", ChatTraceStepStatus::running, {command})},
       "",
       false,
       "Running command…"},
      {"a streaming answer of blanks", {streaming("B", " \n\t")}, "B", false, "Working…"},
      {"a streaming answer with text", {streaming("B", "Here is")}, "B", false, "Replying…"},
      {"another turn's streaming answer", {streaming("A", "Here is")}, "B", false, "Working…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->approvals.set({});
    client->runningThreadIDs.set({});
    const CachedChatRoom room = savedRoom("/src/app", "T1", c.lines);
    if (c.approval) pending(room.id);
    if (c.activeTurn) {
      running(room.id, c.activeTurn);
      // An empty active turn names none: the thread runs by the running set.
      if (c.activeTurn->empty()) client->runningThreadIDs.set({"T1"});
    }
    EXPECT_EQ(client->turns().turnStatusText(room.id, std::nullopt), c.expected);
  }

  // A running room not held in memory.
  const Uuid away = Uuid::random();
  running(away, "B");
  EXPECT_EQ(client->turns().turnStatusText(away, std::nullopt), "Working…");
}

// --- Controls ------------------------------------------------------------------------------

TEST_F(ChatClientTurnsTest, ASteerIsTrimmedShownAndSentForTheActiveTurn) {
  goOnline();
  const CachedChatRoom room = savedRoom("/src/app", "T1", {}, true);
  running(room.id, "turn-7");
  client->window().saveDraft("  also check the tests\n", true);
  client->turns().steerTurn("  also check the tests\n");
  ASSERT_THAT(sent, SizeIs(1));
  const ChatPacket& p = sent.front();
  EXPECT_EQ(p.kind, "steerTurn");
  EXPECT_EQ(p.clientMessageID, p.request);
  EXPECT_EQ(p.room, room.id);
  EXPECT_EQ(p.project, "/src/app");
  EXPECT_EQ(p.thread, "T1");
  EXPECT_EQ(p.text, "also check the tests");
  EXPECT_EQ(p.turnID, "turn-7");
  ASSERT_THAT(client->lines.get(), SizeIs(1));
  const ChatLine& line = client->lines->front();
  EXPECT_EQ(line.id, p.request);
  EXPECT_EQ(line.text, "also check the tests");
  EXPECT_EQ(line.codexTurnID, "turn-7");
  EXPECT_EQ(line.delivery, ChatDeliveryState::delivered);
  EXPECT_EQ(client->draft.get(), "");
}

TEST_F(ChatClientTurnsTest, SteersTheComputerWouldDropAreNotSent) {
  goOnline();
  savedRoom("/src/app", "T1", {}, true);
  for (const std::string& text :
       {std::string(16001, 's'), std::string(" \n\t "), std::string(16000, 's')}) {
    client->turns().steerTurn(text);
  }
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent.front().text->size(), 16000u);
}

TEST_F(ChatClientTurnsTest, ARefusedSteerGoesBackIntoTheComposer) {
  client->ready.set(true);
  const CachedChatRoom room = savedRoom("/src/app", "T1", {}, true);
  client->window().saveDraft("look again", true);
  client->turns().steerTurn("look again");
  EXPECT_THAT(client->lines.get(), IsEmpty());
  EXPECT_EQ(client->draft.get(), "look again");
  EXPECT_EQ(store().loadRoom(room.id, kHost)->draft, "look again");
}

TEST_F(ChatClientTurnsTest, InterruptsAndQueueActionsNeedARoomAndAConnection) {
  const ChatQueueActionRequest remove{.action = ChatQueueActionRequest::Action::remove,
                                      .submissionID = "q1"};
  goOnline();
  client->turns().interruptTurn();
  client->turns().sendQueueAction(remove);
  EXPECT_THAT(sent, IsEmpty());

  const CachedChatRoom room = savedRoom("/src/app", "T1", {}, true);
  running(room.id, "turn-7");
  client->turns().interruptTurn();
  client->turns().sendQueueAction(remove);
  ASSERT_THAT(sentKinds(), ElementsAre("interruptTurn", "queueAction"));
  EXPECT_EQ(sent[0].turnID, "turn-7");
  EXPECT_EQ(sent[0].room, room.id);
  EXPECT_EQ(sent[1].queueAction, remove);
  EXPECT_EQ(sent[1].thread, "T1");
  EXPECT_THAT(client->lines.get(), IsEmpty());
}

TEST_F(ChatClientTurnsTest, ASideQuestionShowsAtOnceOnlyWithAQuestion) {
  goOnline();
  savedRoom("/src/app", "T1", {}, true);
  using Command = ChatSlashActionRequest::Command;
  client->turns().startSideChat({.command = Command::side, .argument = ""}, std::nullopt, std::nullopt);
  EXPECT_EQ(client->activeSideChat.get(), std::nullopt);
  client->turns().startSideChat({.command = Command::side, .argument = "why?"}, std::nullopt, std::nullopt);
  EXPECT_EQ(client->activeSideChat.get(),
            (ChatSideChatReply{.parentThreadID = "T1", .question = "why?", .isStreaming = true}));
  ASSERT_THAT(sentKinds(), ElementsAre("slashAction", "slashAction"));
  EXPECT_EQ(sent[1].project, "/src/app");
  EXPECT_EQ(sent[1].thread, "T1");
}

TEST_F(ChatClientTurnsTest, ASlashActionWithNothingSelectedMakesANewChat) {
  for (const bool online : {true, false}) {
    SCOPED_TRACE(online ? "ready" : "not ready");
    TearDown();
    SetUp();
    if (online) goOnline();
    client->turns().startSideChat({.command = ChatSlashActionRequest::Command::compact}, std::nullopt,
                          std::nullopt);
    ASSERT_TRUE(client->room.get());
    EXPECT_EQ(client->roomRegistry().room(*client->room.get())->title, "New chat");
    if (online) {
      ASSERT_THAT(sentKinds(), ElementsAre("slashAction"));
      EXPECT_EQ(sent.back().room, client->room.get());
      EXPECT_EQ(client->notice.get(), std::nullopt);
    } else {
      EXPECT_EQ(client->notice.get(), "Connect and choose a project.");
    }
    sent.clear();
  }
}

}  // namespace
}  // namespace hx::test
