// The composer's chips and menus on a private Xvfb, the view-model on the
// views' client played by hand. Screenshots for a person land in
// <build>/screenshots/remote-views/.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "remote/chatviews/chat_composer_controls_bar.h"
#include "remote/chatviews/qt/chat_composer_controls_view.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/drawn_text.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

class ChatComposerControlsWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
    client->selectedRoom = room;
    client->access = "workspace-write";
    client->approvalPolicy = "on-request";
    client->liveSettings[room].contextTokensUsed = 12345;
    client->liveSettings[room].modelContextWindow = 272000;
    bar = ChatComposerControlsBar::create(
        {.chat = client, .onOpenModelSettings = [] {}, .numbers = ChatNumberFormat("en_US")});
    view = std::make_unique<ChatComposerControlsView>(ChatComposerControlsView::Actions{
        .choose = [this](const ChatComposerMenuItem& item) { bar->choose(item); },
        .pressPlan = [this] { bar->pressPlan(); },
        .answerFullAccess = [this](bool allow) { bar->answerFullAccess(allow); }});
    bar->onChange = [this] { view->setState(bar->state(ColorScheme::light)); };
    view->setState(bar->state(ColorScheme::light));
    view->resize(560, 40);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  QAction* action(const char* chip, const QString& text) {
    auto* button = view->findChild<QToolButton*>(chip);
    if (!button || !button->menu()) return nullptr;
    for (QAction* a : button->menu()->actions())
      if (a->text() == text) return a;
    return nullptr;
  }

  Uuid room = Uuid::random();
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::shared_ptr<ChatComposerControlsBar> bar;
  std::unique_ptr<ChatComposerControlsView> view;
};

TEST_F(ChatComposerControlsWidgetTest, ChipsShowTheSettingsAndFullAccessIsConfirmed) {
  view->grab().save(test::screenshotPath("composer-controls.png"));
  EXPECT_EQ(view->findChild<QToolButton*>("accessChip")->text(), "Workspace · Ask");
  EXPECT_EQ(view->findChild<QToolButton*>("gaugeChip")->text(), "5% ctx");
  QAction* header = action("gaugeChip", "12,345 / 272,000 tokens");
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(header->isEnabled());
  QAction* full =
      action("accessChip", QString::fromStdString(codexSettingLabel("danger-full-access")));
  ASSERT_NE(full, nullptr);
  full->trigger();
  QApplication::processEvents();
  QMessageBox* box = view->confirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Allow full access for this chat?");
  EXPECT_TRUE(client->edits.empty());
  QPushButton* allow = nullptr;
  for (auto* button : box->findChildren<QPushButton*>())
    if (button->text() == "Allow") allow = button;
  ASSERT_NE(allow, nullptr);
  QTest::mouseClick(allow, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(client->edits, std::vector<std::string>{"setAccess danger-full-access"});
  EXPECT_EQ(view->confirmation(), nullptr);

  client->isReady = false;
  client->announce();
  for (const char* chip : {"modelChip", "effortChip", "accessChip", "planChip", "gaugeChip"})
    EXPECT_FALSE(view->findChild<QToolButton*>(chip)->isEnabled()) << chip;
}

TEST_F(ChatComposerControlsWidgetTest, AnAmpersandIsDrawnAsWrittenAndBindsNoKey) {
  client->modelLabel = "R&D model";
  client->announce();
  auto* model = view->findChild<QToolButton*>("modelChip");
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(test::bindsAKey(model->text())) << model->text().toStdString();
  auto* access = view->findChild<QToolButton*>("accessChip");
  ASSERT_NE(access, nullptr);
  ASSERT_NE(access->menu(), nullptr);
  EXPECT_TRUE(test::drawnMenuRows(access->menu()).contains("Configure Global & Chat Defaults…"))
      << test::drawnMenuRows(access->menu()).join(" | ").toStdString();
  for (QAction* row : access->menu()->actions())
    EXPECT_FALSE(test::bindsAKey(row->text())) << row->text().toStdString();
}

}  // namespace
}  // namespace hx
