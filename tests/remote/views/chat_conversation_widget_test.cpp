// The conversation on a private Xvfb: its rows drawn from the view-model on a
// manual loop, the client played by hand, and every press handed back
// through the view's post to that loop.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "remote/views/chat_conversation.h"
#include "remote/views/qt/chat_changes_card.h"
#include "remote/views/qt/chat_conversation_view.h"
#include "remote/views/qt/chat_turn_trace_view.h"
#include "remote/views/qt/view_style.h"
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
  void settle() {
    loop.advance(Seconds(0));
    QApplication::processEvents();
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

}  // namespace
}  // namespace hx
