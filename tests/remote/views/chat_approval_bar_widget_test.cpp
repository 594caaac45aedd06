// The approval bar's card, hint and details sheet on a private Xvfb, the
// view-model on a manual loop with the client played by hand. Screenshots
// for a person land in <build>/screenshots/remote-views/.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "remote/chatviews/chat_approval_bar.h"
#include "remote/chatviews/qt/chat_approval_bar_view.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/drawn_text.h"
#include "tests/remote/views/typed_behind_the_loop.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

QPushButton* approvalButton(QWidget* root, const QString& text) {
  if (!root) return nullptr;
  for (auto* button : root->findChildren<QPushButton*>()) {
    if (button->isVisible() && (button->text() == text || button->accessibleName() == text))
      return button;
  }
  return nullptr;
}

class ApprovalBarRig {
 public:
  // `queuedStates`: states reach the view as they do in the program, as
  // events the GUI thread takes after the keys typed before them.
  explicit ApprovalBarRig(bool queuedStates = false) {
    client->selectedRoom = room;
    bar = ChatApprovalBar::create(
        {.chat = client, .openURL = [this](const std::string& url) { opened.push_back(url); }});
    view = std::make_unique<ChatApprovalBarView>(
        ChatApprovalBarActions::on([this](std::function<void(ChatApprovalBar&)> action) {
          loop.post([this, action = std::move(action)] { action(*bar); });
        }));
    bar->onChange = [this, queuedStates] {
      if (!queuedStates) return view->setState(bar->state());
      QMetaObject::invokeMethod(
          qApp, [this, state = bar->state()] { view->setState(state); }, Qt::QueuedConnection);
    };
    view->resize(520, 140);
    view->show();
    view->setState(bar->state());
  }
  void show(std::vector<ChatApproval> approvals) {
    client->pending = std::move(approvals);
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
  ChatApproval approval(std::string title) {
    return {.id = Uuid::random(),
            .room = room,
            .title = std::move(title),
            .detail = "Codex wants to run a command.",
            .command = "touch approved.txt"};
  }

  ManualEventLoop loop;
  Uuid room = Uuid::random();
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::vector<std::string> opened;
  std::shared_ptr<ChatApprovalBar> bar;
  std::unique_ptr<ChatApprovalBarView> view;
};

class ChatApprovalBarWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
  }
};

TEST_F(ChatApprovalBarWidgetTest, TheCardAnswersAndTheHintLeadsToItsChat) {
  ApprovalBarRig rig;
  EXPECT_FALSE(rig.view->isVisible()) << "nothing pending, nothing shown";
  ChatApproval first = rig.approval("Run a command");
  first.serverName = "tools";
  ChatApproval elsewhere = rig.approval("Edit a file");
  elsewhere.room = Uuid::random();
  elsewhere.threadTitle = "Refactor";
  rig.show({first, elsewhere});
  ASSERT_TRUE(rig.view->isVisible());
  EXPECT_EQ(rig.view->findChild<QLabel*>("approvalSummary")->text(), "$ touch approved.txt");
  EXPECT_EQ(rig.view->findChild<QLabel*>("approvalBadge")->text(), "tools");
  rig.view->grab().save(test::screenshotPath("approval-card.png"));

  rig.click(approvalButton(rig.view.get(), "Allow"));
  ASSERT_EQ(rig.client->answered.size(), 1u);
  EXPECT_EQ(rig.client->answered[0].decision, "accept");
  ASSERT_NE(rig.view->findChild<QLabel*>("approvalWaiting"), nullptr);
  EXPECT_EQ(rig.view->findChild<QLabel*>("approvalWaiting")->text(), "Waiting in Refactor");
  rig.view->grab().save(test::screenshotPath("approval-hint.png"));
  rig.click(approvalButton(rig.view.get(), "View"));
  EXPECT_EQ(rig.client->selectedRoom, elsewhere.room);
  EXPECT_EQ(rig.view->findChild<QLabel*>("approvalTitle")->text(), "Edit a file");
}

TEST_F(ChatApprovalBarWidgetTest, OnlyAWebLinkIsOfferedWithItsHostBesideIt) {
  ApprovalBarRig rig;
  ChatApproval page = rig.approval("Sign in");
  page.kind = ChatApproval::Kind::elicitationURL;
  page.command.reset();
  page.url = "https://example.com/a";
  rig.show({page});
  ASSERT_NE(rig.view->findChild<QLabel*>("approvalLinkHost"), nullptr);
  EXPECT_EQ(rig.view->findChild<QLabel*>("approvalLinkHost")->text(), "example.com");
  rig.click(approvalButton(rig.view.get(), "Open Link"));
  EXPECT_EQ(rig.opened, (std::vector<std::string>{"https://example.com/a"}));

  page.url = "javascript:x";
  rig.show({page});
  EXPECT_EQ(approvalButton(rig.view.get(), "Open Link"), nullptr);
  EXPECT_EQ(rig.view->findChild<QLabel*>("approvalLinkHost"), nullptr);
}

TEST_F(ChatApprovalBarWidgetTest, TheFormHidesSecretsKeepsTypingOfflineAndSubmits) {
  ApprovalBarRig rig;
  ChatApproval asked = rig.approval("Questions");
  asked.kind = ChatApproval::Kind::userInput;
  asked.questions = std::vector<ChatApproval::QuestionItem>{
      {.id = "token", .header = "Token", .text = "Your token", .isSecret = true},
      {.id = "colour",
       .header = "Colour",
       .choices = {"red", "blue"},
       .allowCustomInput = true,
       .placeholder = "red"},
      {.id = "notes", .header = "Notes"},
      {.id = "go", .header = "Go on", .isBoolean = true, .placeholder = "True"}};
  rig.show({asked});
  rig.click(approvalButton(rig.view.get(), "Respond…"));
  ChatApprovalSheetDialog* sheet = rig.view->sheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  EXPECT_GE(sheet->width(), 450);
  EXPECT_GE(sheet->height(), 320);
  EXPECT_EQ(sheet->windowTitle(), "Questions");
  auto* token = sheet->findChild<QLineEdit*>("approvalAnswer-token");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(sheet->findChild<QCheckBox*>()->isChecked());
  EXPECT_FALSE(sheet->findChild<QWidget*>("approvalAnswer-colour")->isVisible());
  rig.click(approvalButton(sheet, "Other…"));
  EXPECT_TRUE(sheet->findChild<QWidget*>("approvalAnswer-colour")->isVisible());

  QTest::keyClicks(token, "s3cret");
  auto* notes = sheet->findChild<QPlainTextEdit*>("approvalAnswer-notes");
  const int oneLine = notes->height();
  QTest::keyClicks(notes, "one");
  QTest::keyClick(notes, Qt::Key_Return);
  QTest::keyClicks(notes, "two");
  rig.settle();
  EXPECT_GT(notes->height(), oneLine) << "the field grows with its lines";
  sheet->grab().save(test::screenshotPath("approval-form.png"));

  rig.client->isReady = false;
  rig.client->announce();
  rig.settle();
  EXPECT_FALSE(approvalButton(sheet, "Submit")->isEnabled());
  EXPECT_FALSE(approvalButton(sheet, "Cancel")->isEnabled());
  rig.client->isReady = true;
  rig.client->announce();
  rig.settle();
  EXPECT_EQ(token->text(), "s3cret");
  rig.click(approvalButton(sheet, "Submit"));
  ASSERT_EQ(rig.client->answered.size(), 1u);
  EXPECT_EQ(rig.client->answered[0].answers,
            (std::map<std::string, std::string>{
                {"token", "s3cret"}, {"colour", ""}, {"notes", "one\ntwo"}, {"go", "true"}}));
  EXPECT_EQ(rig.view->sheet(), nullptr);
}

// Each key's state comes back after the next key was typed: the field keeps
// every key where it was typed, and the bar ends with the whole answer.
TEST_F(ChatApprovalBarWidgetTest, AnswersTypedWhileTheLoopIsBusyAreNeverUndoneByAnOlderState) {
  ApprovalBarRig rig(true);
  ChatApproval asked = rig.approval("Questions");
  asked.kind = ChatApproval::Kind::userInput;
  asked.questions = std::vector<ChatApproval::QuestionItem>{
      {.id = "token", .header = "Token", .isSecret = true},
      {.id = "notes", .header = "Notes"},
      {.id = "colour", .header = "Colour", .choices = {"red", "blue"}, .allowCustomInput = true}};
  rig.show({asked});
  rig.click(approvalButton(rig.view.get(), "Respond…"));
  rig.settle();
  ChatApprovalSheetDialog* sheet = rig.view->sheet();
  ASSERT_NE(sheet, nullptr);
  const auto stored = [&](const std::string& id) {
    const ChatApprovalBarState state = rig.bar->state();
    for (const auto& section : state.sheet->sections)
      if (section.id == id) return section.answer;
    return std::string("(no such question)");
  };
  auto* token = sheet->findChild<QLineEdit*>("approvalAnswer-token");
  auto* notes = sheet->findChild<QPlainTextEdit*>("approvalAnswer-notes");
  ASSERT_NE(token, nullptr);
  ASSERT_NE(notes, nullptr);
  struct Case {
    const char* id;
    QWidget* field;
    std::function<QString()> shown;
  };
  for (const Case& c : {Case{"token", token, [&] { return token->text(); }},
                        Case{"notes", notes, [&] { return notes->toPlainText(); }}}) {
    SCOPED_TRACE(c.id);
    test::typeBehindTheLoop(
        c.field, "yes", [&] { rig.loop.advance(Seconds(0)); }, [&] { rig.settle(); });
    EXPECT_EQ(c.shown(), "yes");
    EXPECT_EQ(stored(c.id), "yes");
  }

  // A change the person did not make is shown: "Other…" after a choice
  // empties the answer it held.
  rig.click(approvalButton(sheet, "Other…"));
  auto* colour = sheet->findChild<QPlainTextEdit*>("approvalAnswer-colour");
  ASSERT_NE(colour, nullptr);
  QTest::keyClicks(colour, "green");
  rig.settle();
  rig.click(approvalButton(sheet, "red"));
  rig.settle();
  EXPECT_EQ(stored("colour"), "red");
  rig.click(approvalButton(sheet, "Other…"));
  rig.settle();
  EXPECT_EQ(stored("colour"), "");
  EXPECT_EQ(colour->toPlainText(), "");
}

TEST_F(ChatApprovalBarWidgetTest, AnAmpersandTheComputerSentIsDrawnAsWrittenAndBindsNoKey) {
  ApprovalBarRig rig;
  ChatApproval decide = rig.approval("Decide");
  decide.decisions = std::vector<ChatApproval::DecisionOption>{{"accept", "Allow & remember", false},
                                                               {"abort", "Stop", true}};
  rig.show({decide});
  QPushButton* allow = nullptr;
  for (auto* button : rig.view->findChildren<QPushButton*>())
    if (test::drawnName(button) == "Allow & remember") allow = button;
  ASSERT_NE(allow, nullptr);
  EXPECT_FALSE(test::bindsAKey(allow->text()));

  ChatApproval asked = rig.approval("Questions");
  asked.kind = ChatApproval::Kind::userInput;
  asked.questions = std::vector<ChatApproval::QuestionItem>{
      {.id = "go", .header = "Push & tag", .isBoolean = true},
      {.id = "team", .header = "Team", .choices = {"R&D", "Q&A"}}};
  rig.show({asked});
  rig.click(approvalButton(rig.view.get(), "Respond…"));
  ChatApprovalSheetDialog* sheet = rig.view->sheet();
  ASSERT_NE(sheet, nullptr);
  auto* toggle = sheet->findChild<QCheckBox*>();
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(test::drawnName(toggle), "Push & tag");
  int rows = 0;
  for (auto* button : sheet->findChildren<QPushButton*>()) {
    EXPECT_FALSE(test::bindsAKey(button->text())) << button->text().toStdString();
    if (button->accessibleName() == "R&D" || button->accessibleName() == "Q&A") ++rows;
  }
  EXPECT_EQ(rows, 2);
}

TEST_F(ChatApprovalBarWidgetTest, EscapeClosesTheDecisionSheetWithoutAnswering) {
  ApprovalBarRig rig;
  ChatApproval decide = rig.approval("Decide");
  decide.decisions =
      std::vector<ChatApproval::DecisionOption>{{"accept", "Yes", false}, {"abort", "Stop", true}};
  rig.show({decide});
  QToolButton* expand = nullptr;
  for (auto* button : rig.view->findChildren<QToolButton*>())
    if (button->accessibleName() == "Show details") expand = button;
  rig.click(expand);
  ChatApprovalSheetDialog* sheet = rig.view->sheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  EXPECT_NE(approvalButton(sheet, "Close"), nullptr);
  EXPECT_EQ(approvalButton(sheet, "Allow"), nullptr);
  ASSERT_NE(approvalButton(sheet, "Stop"), nullptr);
  QTest::keyClick(sheet, Qt::Key_Escape);
  rig.settle();
  EXPECT_EQ(rig.view->sheet(), nullptr);
  EXPECT_TRUE(rig.client->answered.empty());
}

}  // namespace
}  // namespace hx
