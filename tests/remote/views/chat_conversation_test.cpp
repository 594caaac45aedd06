// The conversation's rows from the client's lines: one kind per line, the
// day and turn capsules with their times, the running turn unfolded and a
// finished one folded; and the rows' and the queue's presses reaching the client.

#include "remote/chatviews/chat_conversation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/computer_wording.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/remote/views/chat_conversation_lines.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using RowKind = ChatConversationRow::Kind;
using test::hostLine;
using test::kDiff;
using test::traceLine;

class ChatConversationTest : public ::testing::Test {
 protected:
  ChatConversationTest() { client->selectedRoom = room; }

  std::vector<RowKind> kinds() {
    std::vector<RowKind> found;
    for (const auto& row : conversation->state().rows) found.push_back(row.kind);
    return found;
  }
  ChatConversationRow rowOf(RowKind kind) {
    for (const auto& row : conversation->state().rows) {
      if (row.kind == kind) return row;
    }
    ADD_FAILURE() << "no row of that kind";
    return {};
  }
  void show(std::vector<ChatLine> lines) {
    client->shownLines = std::move(lines);
    client->announce();
  }

  const Uuid room = Uuid::random();
  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::shared_ptr<ChatConversation> conversation =
      ChatConversation::create(loop, {.chat = client, .calendar = ChatCalendar("UTC", "en_US")});
};

TEST_F(ChatConversationTest, EachLineHasTheRowOfItsKind) {
  ChatLine user = hostLine("user", "Make a file");
  user.origin = MessageOrigin::client;
  user.delivery = ChatDeliveryState::sending;
  ChatLine files = hostLine("user", "Here it is");
  files.attachment = ChatAttachmentMeta{.kind = "file", .names = {"a.png", "b.txt"}};
  ChatLine live = traceLine(0, ChatTraceStepStatus::running, 0);
  struct Case {
    const char* name;
    ChatLine line;
    RowKind kind;
  };
  for (const Case& c :
       std::vector<Case>{{"user", user, RowKind::text},
                         {"assistant", hostLine("assistant", "Done."), RowKind::text},
                         {"trace", live, RowKind::trace},
                         {"changes", hostLine("changes", kDiff), RowKind::changes},
                         {"attachment", files, RowKind::attachment}}) {
    show({c.line});
    const auto rows = conversation->state().rows;
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[0].kind, RowKind::capsule) << c.name;
    const ChatConversationRow& row = rows[1];
    EXPECT_EQ(row.kind, c.kind) << c.name;
    EXPECT_EQ(row.id, c.line.id.toString()) << c.name;
    EXPECT_EQ(row.text, c.line.text) << c.name;
    EXPECT_EQ(row.delivery, c.line.delivery) << c.name;
    EXPECT_EQ(row.time, "13:20") << c.name;
    EXPECT_EQ(row.trace.has_value(), c.kind == RowKind::trace) << c.name;
    EXPECT_EQ(row.changes.has_value(), c.kind == RowKind::changes) << c.name;
  }
  EXPECT_EQ(rowOf(RowKind::attachment).attachmentNames,
            (std::vector<std::string>{"a.png", "b.txt"}));
}

TEST_F(ChatConversationTest, CapsulesSayTheDayAndWhenEachTurnOfTheComputerBegan) {
  ChatLine asked = hostLine("user", "Hello");
  asked.origin = MessageOrigin::client;
  ChatLine yesterday = asked;
  yesterday.id = Uuid::random();
  yesterday.date = WallTime::fromReferenceSeconds(yesterday.date.referenceSeconds() - 86400);
  show({yesterday, asked, hostLine("assistant", "Hi", 65, "A"),
        hostLine("assistant", "Again", 130, "B")});
  std::vector<std::string> capsules;
  for (const auto& row : conversation->state().rows) {
    if (row.kind == RowKind::capsule) capsules.push_back(row.text);
  }
  EXPECT_EQ(capsules, (std::vector<std::string>{"Sun, Oct 6", "Today", "13:21", "13:22"}));
}

TEST_F(ChatConversationTest, TheRunningTurnStaysUnfoldedAndAFinishedOneFoldsIntoOneTrace) {
  ChatLine commentary = hostLine("assistant", "Looking around", 2, "T");
  commentary.isCommentary = true;
  show({hostLine("user", "Make a file", 0, "T"), traceLine(0, ChatTraceStepStatus::completed, 1),
        commentary, traceLine(1, ChatTraceStepStatus::completed, 3),
        hostLine("assistant", "Created approved.txt", 4, "T")});
  EXPECT_EQ(kinds(),
            (std::vector<RowKind>{RowKind::capsule, RowKind::text, RowKind::trace, RowKind::text}));

  client->liveSettings[room].activeTurnID = "T";
  client->announce();
  EXPECT_EQ(kinds(), (std::vector<RowKind>{RowKind::capsule, RowKind::text, RowKind::trace,
                                           RowKind::text, RowKind::trace, RowKind::text}));
}

TEST_F(ChatConversationTest, ATracesHeaderTogglesTheExpansionTheClientKeeps) {
  const ChatLine live = traceLine(0, ChatTraceStepStatus::running, 0);
  show({live});
  EXPECT_TRUE(rowOf(RowKind::trace).trace->expanded) << "open while the turn runs";
  conversation->pressTrace(live.id.toString());
  EXPECT_EQ(client->toggled, std::vector<std::string>{live.id.toString()});
  EXPECT_FALSE(rowOf(RowKind::trace).trace->expanded);
}

TEST_F(ChatConversationTest, AnOpenChangesSheetSurvivesANewLine) {
  const ChatLine changes = hostLine("changes", kDiff);
  show({changes});
  conversation->openChanges(changes.id.toString());
  ASSERT_TRUE(rowOf(RowKind::changes).changes->opened);
  EXPECT_NE(conversation->changesViewer(changes.id.toString()), nullptr);
  show({changes, hostLine("assistant", "More", 1)});
  EXPECT_TRUE(rowOf(RowKind::changes).changes->opened);
  EXPECT_TRUE(rowOf(RowKind::changes).changesViewer.has_value());
}

TEST_F(ChatConversationTest, AttachmentsOpenAndTextsGoThroughTheClient) {
  ChatLine files = hostLine("user", "");
  files.attachment = ChatAttachmentMeta{.kind = "file", .names = {"a.png"}};
  show({files});
  conversation->openAttachment(files.id.toString());
  loop.advance(Seconds(0));
  EXPECT_EQ(client->openedAttachments, std::vector<Uuid>{files.id});

  EXPECT_TRUE(conversation->state().canSend);
  EXPECT_TRUE(conversation->send("Hello"));
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(client->sent[0].text, "Hello");
  EXPECT_FALSE(client->sent[0].keepDraft);

  client->isReady = false;
  client->announce();
  EXPECT_FALSE(conversation->state().canSend);
  EXPECT_FALSE(conversation->send("Later"));
}

TEST_F(ChatConversationTest, ADisabledSendSaysWhyAndAComputerWithoutCodexSaysWhatToInstall) {
  const std::string noCodex = std::string(ComputerWording::codexMissing);
  struct Case {
    const char* name;
    bool ready;
    bool chosen;
    bool codexMissing;
    bool lines;
    std::optional<std::string> sendHint;
    std::optional<std::string> emptyNote;
  };
  const Case cases[] = {
      {"ready in a chat", true, true, false, false, std::nullopt, std::nullopt},
      {"not connected", false, true, false, false, std::string(ChatConversation::sendNeedsConnection), std::nullopt},
      {"no chat chosen", true, false, false, false, std::string(ChatConversation::sendNeedsChat), std::nullopt},
      {"no Codex, nothing shown", true, false, true, false, noCodex, noCodex},
      {"no Codex, lines kept from before", true, false, true, true, noCodex, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->isReady = c.ready;
    client->selectedRoom = c.chosen ? std::optional(room) : std::nullopt;
    client->noCodex = c.codexMissing;
    show(c.lines ? std::vector<ChatLine>{hostLine("assistant", "Done.")} : std::vector<ChatLine>{});
    const ChatConversationState state = conversation->state();
    EXPECT_EQ(state.canSend, !c.sendHint.has_value());
    EXPECT_EQ(state.sendHint, c.sendHint);
    EXPECT_EQ(state.emptyNote, c.emptyNote);
  }
}

TEST_F(ChatConversationTest, AQueuedMessagesButtonsEditTheQueueOnlyWhileItIsThere) {
  client->queue = {{.id = "a"}, {.id = "b"}, {.id = "c"}};
  using Action = ChatQueueActionRequest::Action;
  struct Case {
    const char* press;
    std::function<void(ChatConversation&)> act;
    std::optional<ChatQueueActionRequest> sent;
  };
  const std::vector<Case> cases{
      {"move the second up", [](ChatConversation& c) { c.moveQueuedUp(1); },
       ChatQueueActionRequest{.action = Action::reorder,
                              .orderedIDs = std::vector<std::string>{"b", "a", "c"}}},
      {"move the last up", [](ChatConversation& c) { c.moveQueuedUp(2); },
       ChatQueueActionRequest{.action = Action::reorder,
                              .orderedIDs = std::vector<std::string>{"a", "c", "b"}}},
      {"move the first up", [](ChatConversation& c) { c.moveQueuedUp(0); }, std::nullopt},
      // The strip the person pressed can be older than the queue.
      {"move one past the end up", [](ChatConversation& c) { c.moveQueuedUp(3); }, std::nullopt},
      {"remove one", [](ChatConversation& c) { c.removeQueued("b"); },
       ChatQueueActionRequest{.action = Action::remove, .submissionID = "b"}},
      {"remove one gone", [](ChatConversation& c) { c.removeQueued("z"); }, std::nullopt},
  };
  for (const Case& each : cases) {
    client->queueActions.clear();
    each.act(*conversation);
    if (each.sent) {
      EXPECT_EQ(client->queueActions, std::vector<ChatQueueActionRequest>{*each.sent})
          << each.press;
    } else {
      EXPECT_TRUE(client->queueActions.empty()) << each.press;
    }
  }
}

}  // namespace
}  // namespace hx
