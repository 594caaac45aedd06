// The conversation on a private Xvfb: its rows drawn from the view-model on a
// manual loop, the client played by hand, and every press handed back
// through the view's post to that loop.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/computer_wording.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/chatviews/chat_conversation.h"
#include "remote/chatviews/qt/chat_changes_card.h"
#include "remote/chatviews/qt/chat_conversation_view.h"
#include "remote/chatviews/qt/chat_history_header_widget.h"
#include "remote/chatviews/qt/chat_queue_strip_widget.h"
#include "remote/chatviews/qt/chat_thread_goal_banner_widget.h"
#include "remote/chatviews/qt/chat_toast_overlay.h"
#include "remote/chatviews/qt/chat_turn_trace_view.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/chat_conversation_lines.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

class ConversationRig {
 public:
  ConversationRig() {
    client->selectedRoom = Uuid::random();
    view = std::make_unique<ChatConversationView>(
        [this](std::function<void(ChatConversation&)> action) {
          loop.post([this, action = std::move(action)] { action(*conversation); });
        });
    conversation->onChange = [this] { view->setState(conversation->state(), true); };
    view->resize(560, 640);
    view->show();
    view->setState(conversation->state(), true);
  }
  void show(std::vector<ChatLine> lines) {
    client->shownLines = std::move(lines);
    client->announce();
    settle();
  }
  // Scrolls wait for the layout Qt queued with the rows: a few rounds.
  void settle() {
    for (int round = 0; round < 5; ++round) {
      loop.advance(Seconds(0));
      QApplication::processEvents();
    }
  }
  // The person holds the scroll bar and moves it through `values`.
  void drag(std::vector<int> values) {
    QScrollBar* bar = view->timeline()->verticalScrollBar();
    bar->setSliderDown(true);
    settle();
    for (int value : values) {
      bar->setValue(value);
      settle();
    }
    bar->setSliderDown(false);
    settle();
  }
  QScrollBar* bar() const { return view->timeline()->verticalScrollBar(); }
  // Where the row of `line` starts in the visible area.
  int rowTop(const Uuid& line) const {
    QWidget* drawn = view->row(ChatHistoryScroll::rowID(line));
    return drawn ? drawn->mapTo(view->timeline()->widget(), QPoint(0, 0)).y() - bar()->value() : -1;
  }
  void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }
  // The texts of the rows of lines, as the person reads them.
  std::vector<std::string> texts() const {
    std::vector<std::string> found;
    for (const auto& row : conversation->state().rows) {
      QWidget* drawn = view->row(row.id);
      if (auto* text = drawn ? drawn->findChild<QLabel*>("chatLineText") : nullptr) {
        found.push_back(text->text().toStdString());
      }
    }
    return found;
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::shared_ptr<ChatConversation> conversation =
      ChatConversation::create(loop, {.chat = client, .calendar = ChatCalendar("UTC", "en_US")});
  std::unique_ptr<ChatConversationView> view;
};

class ChatConversationWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
  }
};

TEST_F(ChatConversationWidgetTest, EachRowIsDrawnByItsOwnWidget) {
  ConversationRig rig;
  ChatLine asked = test::hostLine("user", "Make <b>a</b> file");
  asked.origin = MessageOrigin::client;
  asked.delivery = ChatDeliveryState::sending;
  ChatLine files = test::hostLine("user", "", 1);
  files.attachment = ChatAttachmentMeta{.kind = "file", .names = {"a.png", "b.txt"}};
  const ChatLine trace = test::traceLine(0, ChatTraceStepStatus::running, 2);
  const ChatLine changes = test::hostLine("changes", test::kDiff, 3);
  const ChatLine answer = test::hostLine("assistant", "Created approved.txt", 4, "T");
  rig.show({asked, files, trace, changes, answer});

  // Model text is never read as markup.
  EXPECT_EQ(rig.texts(),
            (std::vector<std::string>{"Make <b>a</b> file", "", "Created approved.txt"}));
  QWidget* user = rig.view->row(asked.id.toString());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->findChild<QLabel*>("chatLineText")->textFormat(), Qt::PlainText);
  EXPECT_EQ(user->findChild<QLabel*>("chatLineCaption")->text(), "13:20 · Sending");
  EXPECT_NE(dynamic_cast<ChatTurnTraceView*>(rig.view->row(trace.id.toString())), nullptr);
  EXPECT_NE(dynamic_cast<ChatChangesCard*>(rig.view->row(changes.id.toString())), nullptr);
  std::vector<std::string> capsules;
  for (auto* label : rig.view->findChildren<QLabel*>("chatCapsule")) {
    capsules.push_back(label->text().toStdString());
  }
  EXPECT_EQ(capsules.front(), "Today");
  rig.view->grab().save(test::screenshotPath("conversation.png"));

  auto* attachment = rig.view->row(files.id.toString())->findChild<QPushButton*>("chatAttachment");
  ASSERT_NE(attachment, nullptr);
  EXPECT_EQ(attachment->text(), "a.png, b.txt");
  rig.click(attachment);
  EXPECT_EQ(rig.client->openedAttachments, std::vector<Uuid>{files.id});

  // The delivered line keeps its widget, which drops "Sending".
  asked.delivery = ChatDeliveryState::delivered;
  rig.show({asked, files, trace, changes, answer});
  EXPECT_EQ(rig.view->row(asked.id.toString()), user);
  EXPECT_EQ(user->findChild<QLabel*>("chatLineCaption")->text(), "13:20");
}

TEST_F(ChatConversationWidgetTest, AnOpenChangesSheetStaysWhileLinesArrive) {
  ConversationRig rig;
  const ChatLine changes = test::hostLine("changes", test::kDiff);
  rig.show({changes});
  auto* card = dynamic_cast<ChatChangesCard*>(rig.view->row(changes.id.toString()));
  ASSERT_NE(card, nullptr);
  QTest::mouseClick(card->card(), Qt::LeftButton);
  rig.settle();
  ASSERT_TRUE(card->sheet() && card->sheet()->isVisible());
  rig.show({changes, test::hostLine("assistant", "More", 1)});
  EXPECT_EQ(rig.view->row(changes.id.toString()), card);
  EXPECT_TRUE(card->sheet() && card->sheet()->isVisible());
}

TEST_F(ChatConversationWidgetTest, TheApprovalBarAndTheComposerActThroughTheClient) {
  ConversationRig rig;
  rig.client->pending = {{.id = Uuid::random(),
                          .room = rig.client->selectedRoom,
                          .title = "Run a command",
                          .command = "touch approved.txt"}};
  rig.client->announce();
  rig.settle();
  QPushButton* allow = nullptr;
  for (auto* button : rig.view->findChildren<QPushButton*>()) {
    if (button->isVisible() && button->text() == "Allow") allow = button;
  }
  rig.click(allow);
  ASSERT_EQ(rig.client->answered.size(), 1u);
  EXPECT_EQ(rig.client->answered[0].decision, "accept");

  auto* composer = rig.view->findChild<QLineEdit*>("chatComposer");
  auto* send = rig.view->findChild<QPushButton*>("chatSend");
  ASSERT_TRUE(composer && send);
  QTest::keyClicks(composer, "Hello");
  rig.click(send);
  ASSERT_EQ(rig.client->sent.size(), 1u);
  EXPECT_EQ(rig.client->sent[0].text, "Hello");
  EXPECT_TRUE(composer->text().isEmpty());

  rig.client->isReady = false;
  rig.client->announce();
  rig.settle();
  EXPECT_FALSE(send->isEnabled());
}

TEST_F(ChatConversationWidgetTest, AComputerWithoutCodexSaysWhatToInstallWhereTheLinesWouldBe) {
  ConversationRig rig;
  auto* send = rig.view->findChild<QPushButton*>("chatSend");
  auto* empty = rig.view->findChild<QLabel*>("chatEmpty");
  ASSERT_TRUE(send && empty);
  EXPECT_TRUE(send->toolTip().isEmpty());
  EXPECT_FALSE(empty->isVisible());

  rig.client->selectedRoom.reset();
  rig.client->noCodex = true;
  rig.client->announce();
  rig.settle();
  const QString noCodex = QString::fromUtf8(ComputerWording::codexMissing.data(),
                                            static_cast<int>(ComputerWording::codexMissing.size()));
  EXPECT_FALSE(send->isEnabled());
  EXPECT_EQ(send->toolTip(), noCodex);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->text(), noCodex);

  // Codex came: the note goes, and the button says what it waits for.
  rig.client->noCodex = false;
  rig.client->announce();
  rig.settle();
  EXPECT_FALSE(empty->isVisible());
  EXPECT_EQ(send->toolTip().toStdString(), ChatConversation::sendNeedsChat);
}

QToolButton* namedButton(QWidget* root, const QString& name) {
  for (auto* button : root->findChildren<QToolButton*>()) {
    if (button->isVisible() && (button->accessibleName() == name || button->text() == name))
      return button;
  }
  return nullptr;
}

TEST_F(ChatConversationWidgetTest, TheHistoryFollowsTheTailAndKeepsTheReadLineAsOlderOnesComeIn) {
  ConversationRig rig;
  std::vector<ChatLine> lines;
  for (int i = 0; i < 40; ++i)
    lines.push_back(test::hostLine(i % 2 ? "assistant" : "user", "Line " + std::to_string(i), i));
  rig.show(lines);
  ASSERT_EQ(rig.client->historyViews.size(), 1u) << "the shown list tells the client";
  ASSERT_GT(rig.bar()->maximum(), 0);
  EXPECT_EQ(rig.bar()->value(), rig.bar()->maximum()) << "the room opens at its tail";
  EXPECT_EQ(rig.view->timeline()->objectName(), "chatConversation");

  lines.push_back(test::hostLine("assistant", "A new answer\nover\nseveral\nlines", 50));
  rig.show(lines);
  EXPECT_EQ(rig.bar()->value(), rig.bar()->maximum()) << "the tail is followed";

  ChatHistoryHeaderWidget* header = rig.view->historyHeader();
  EXPECT_FALSE(header->isVisible());
  rig.client->olderHistory = true;
  rig.client->announce();
  rig.settle();
  ASSERT_TRUE(header->isVisible());
  EXPECT_LT(header->mapTo(rig.view->timeline()->widget(), QPoint(0, 0)).y(),
            rig.view->row(lines.front().id.toString())
                ->mapTo(rig.view->timeline()->widget(), QPoint(0, 0))
                .y())
      << "over the rows";
  rig.click(header->button());
  EXPECT_EQ(rig.client->olderLoads, 1);

  // Scrolling up to the top asks too; the page that comes keeps the line read
  // at the top.
  rig.drag({600, 200, 30, 0});
  EXPECT_EQ(rig.client->olderLoads, 2);
  const Uuid oldFirst = lines.front().id;
  std::vector<ChatLine> older;
  for (int i = 0; i < 20; ++i)
    older.push_back(test::hostLine("assistant", "Older " + std::to_string(i), -100 + i));
  lines.insert(lines.begin(), older.begin(), older.end());
  rig.client->anchorID = oldFirst;
  rig.show(lines);
  EXPECT_EQ(rig.rowTop(oldFirst), 0);
  EXPECT_GT(rig.bar()->value(), 0);

  // Read up the history, a new line leaves the view where it is.
  const int left = rig.bar()->value();
  lines.push_back(test::hostLine("assistant", "Later", 60));
  rig.show(lines);
  EXPECT_EQ(rig.bar()->value(), left);
  rig.view->grab().save(test::screenshotPath("conversation-history.png"));
}

TEST_F(ChatConversationWidgetTest, TheToastShowsOverTheConversationUntilATapOrItsTime) {
  ConversationRig rig;
  ChatToastOverlay* toast = rig.view->toast();
  EXPECT_FALSE(toast->isVisible());
  rig.client->setToast("Saved");
  rig.settle();
  ASSERT_TRUE(toast->isVisible());
  EXPECT_EQ(toast->text(), "Saved");
  EXPECT_EQ(toast->y(), 12);
  QTest::mouseClick(toast, Qt::LeftButton);
  rig.settle();
  EXPECT_FALSE(toast->isVisible());
  EXPECT_EQ(rig.client->toastText, std::nullopt);

  rig.client->setToast("Updated");
  rig.settle();
  ASSERT_TRUE(toast->isVisible());
  rig.loop.advance(ChatToastModifier::shownFor);
  rig.settle();
  EXPECT_FALSE(toast->isVisible());
  EXPECT_EQ(rig.client->toastText, std::nullopt);
}

TEST_F(ChatConversationWidgetTest,
       TheQueueAndTheGoalBannerSitOverTheComposerAndActThroughTheClient) {
  ConversationRig rig;
  ChatQueueStripWidget* strip = rig.view->queueStrip();
  ChatThreadGoalBannerWidget* banner = rig.view->goalBanner();
  EXPECT_FALSE(strip->isVisible());
  EXPECT_FALSE(banner->isVisible()) << "no plan mode and no goal";

  rig.client->queue = {
      {.id = "a", .text = "First"}, {.id = "b", .text = "Second"}, {.id = "c", .text = "Third"}};
  rig.client->planMode = true;
  rig.client->liveSettings[*rig.client->selectedRoom].goalText = "Ship the release";
  rig.client->liveSettings[*rig.client->selectedRoom].goalStatus = "active";
  rig.client->announce();
  rig.settle();
  ASSERT_TRUE(strip->isVisible() && banner->isVisible());
  const int composer = rig.view->findChild<QLineEdit*>("chatComposer")->y();
  EXPECT_LT(strip->y(), composer);
  EXPECT_LT(banner->y(), composer);
  rig.view->grab().save(test::screenshotPath("conversation-queue-goal.png"));

  rig.click(namedButton(strip->row("c"), "Move queued message up"));
  ASSERT_EQ(rig.client->queueActions.size(), 1u);
  EXPECT_EQ(rig.client->queueActions[0].action, ChatQueueActionRequest::Action::reorder);
  EXPECT_EQ(rig.client->queueActions[0].orderedIDs, (std::vector<std::string>{"a", "c", "b"}));
  rig.click(namedButton(strip->row("a"), "Remove queued message"));
  ASSERT_EQ(rig.client->queueActions.size(), 2u);
  EXPECT_EQ(rig.client->queueActions[1].action, ChatQueueActionRequest::Action::remove);
  EXPECT_EQ(rig.client->queueActions[1].submissionID, "a");

  rig.click(namedButton(banner, "Exit plan"));
  EXPECT_EQ(rig.client->edits, std::vector<std::string>{"setPlanMode false"});
  rig.click(banner->findChild<QToolButton*>("clearGoal"));
  ASSERT_EQ(rig.client->slashActions.size(), 1u);
  EXPECT_EQ(rig.client->slashActions[0].command, ChatSlashActionRequest::Command::goalClear);

  rig.client->queue.clear();
  rig.client->planMode = false;
  rig.client->liveSettings.clear();
  rig.client->announce();
  rig.settle();
  EXPECT_FALSE(strip->isVisible());
  EXPECT_FALSE(banner->isVisible());
}

}  // namespace
}  // namespace hx
