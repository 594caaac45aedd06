// The model settings dialog on a private Xvfb, its view-model on a manual
// loop with the client played by hand: the dialog shows what the form
// describes, fills never read as choices, and full access is confirmed.
// Screenshots for a person land in <build>/screenshots/remote-views/.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "remote/chatviews/codex_model_settings_view.h"
#include "remote/chatviews/qt/codex_model_settings_dialog.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

CodexModelConfigSummary settingsConfig() {
  return {.selectedModel = "gpt",
          .selectedEffort = "medium",
          .availableModels = {{.id = "gpt",
                               .displayName = "GPT",
                               .efforts = {"low", "medium", "high"},
                               .defaultEffort = "medium"},
                              {.id = "mini", .displayName = "Mini"}},
          .access = CodexAccessConfig{.selected = "workspace-write",
                                      .approval = "on-request",
                                      .profiles = {{.id = "read-only", .allowed = true},
                                                   {.id = "workspace-write",
                                                    .description = "Edits inside the project.",
                                                    .allowed = true},
                                                   {.id = "danger-full-access", .allowed = true},
                                                   {.id = "locked", .allowed = false}},
                                      .approvals = {"on-request", "untrusted", "never"}},
          .version = "v1"};
}

std::vector<QString> items(const QComboBox* combo) {
  std::vector<QString> all;
  for (int i = 0; i < combo->count(); ++i) all.push_back(combo->itemText(i));
  return all;
}

class CodexModelSettingsWidgetTest : public ::testing::TestWithParam<ColorScheme> {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(GetParam());
    client->config = settingsConfig();
    client->selectedRoom = Uuid::random();
    // An effort the model does not offer: the effort picker has no row
    // chosen.
    client->liveSettings[*client->selectedRoom] =
        ChatThreadLiveSettings{.model = "gpt",
                               .effort = "xhigh",
                               .approvalPolicy = "on-request",
                               .sandboxMode = "workspace-write",
                               .collaborationMode = "plan",
                               .cwd = "/home/me/project"};
  }
  void TearDown() override {
    dialog.reset();
    sheet.reset();
    loop.runUntilIdle();
    ViewStyle::apply(ColorScheme::light);
  }

  void open() {
    sheet = CodexModelSettingsView::create(loop, client);
    const auto logged = [this](std::string name, auto action) {
      return [this, name, action](auto... value) {
        choices.push_back(name);
        (sheet.get()->*action)(value...);
      };
    };
    using View = CodexModelSettingsView;
    dialog = std::make_unique<CodexModelSettingsDialog>(CodexModelSettingsDialog::Actions{
        .chooseScope = logged("scope", &View::chooseScope),
        .chooseModel = logged("model", &View::chooseModel),
        .chooseEffort = logged("effort", &View::chooseEffort),
        .chooseAccess = logged("access", &View::chooseAccess),
        .chooseApproval = logged("approval", &View::chooseApproval),
        .setPlanMode = logged("plan", &View::setPlanMode),
        .save = [this] { sheet->saveTapped(); },
        .close = [this] { sheet->close(); },
        .answerFullAccess = [this](bool allow) { sheet->answerFullAccess(allow); },
        .reload = [this] { sheet->reload(); },
        .reloadAfterError = [this] { sheet->reloadAfterError(); }});
    sheet->onChange = [this] { dialog->setForm(sheet->form()); };
    sheet->dismiss = [this] { dialog->dismiss(); };
    dialog->setForm(sheet->form());
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    sheet->appear();
    loop.runUntilIdle();
    QApplication::processEvents();
  }
  void answer(const CodexModelConfigSummary& summary) {
    client->answerConfig(client->configCalls.size() - 1, summary);
    loop.runUntilIdle();
    QApplication::processEvents();
  }
  void keep(const std::string& name) {
    const std::string scheme = GetParam() == ColorScheme::dark ? "dark" : "light";
    dialog->grab().save(test::screenshotPath(
        QString::fromStdString("model-settings-" + name + "-" + scheme + ".png")));
  }
  template <class W>
  W* find(const char* name) const {
    return dialog->findChild<W*>(name);
  }
  bool shown(const char* name) const {
    const QWidget* widget = find<QWidget>(name);
    return widget && widget->isVisibleTo(dialog.get());
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::shared_ptr<CodexModelSettingsView> sheet;
  std::unique_ptr<CodexModelSettingsDialog> dialog;
  std::vector<std::string> choices;
};

TEST_P(CodexModelSettingsWidgetTest, OfflineTheCachedSettingsShowForTheMac) {
  client->isReady = false;
  client->offersWorkspaceTools = false;
  open();
  keep("offline");
  EXPECT_EQ(dialog->windowTitle(), "Settings");
  EXPECT_GE(dialog->minimumWidth(), 440);
  EXPECT_GE(dialog->minimumHeight(), 450);
  EXPECT_TRUE(shown("offline"));
  EXPECT_FALSE(shown("scope"));
  EXPECT_FALSE(shown("accessSection"));
  EXPECT_FALSE(shown("planMode"));
  EXPECT_FALSE(shown("progress"));
  EXPECT_EQ(find<QGroupBox>("summary")->title(), "All chats");
  EXPECT_EQ(find<QLabel>("modelFooter")->text(), "Saves for all chats.");
  EXPECT_EQ(items(find<QComboBox>("modelPicker")), (std::vector<QString>{"GPT", "Mini"}));
  EXPECT_EQ(find<QComboBox>("modelPicker")->currentIndex(), 0);
  EXPECT_FALSE(find<QPushButton>("save")->isEnabled());
  EXPECT_TRUE(find<QPushButton>("close")->isEnabled());
  EXPECT_TRUE(choices.empty()) << "a fill is no choice";
}

TEST_P(CodexModelSettingsWidgetTest, ThisChatShowsTheChatsSettingsAndConfirmsFullAccess) {
  open();
  ASSERT_TRUE(shown("progress"));
  EXPECT_FALSE(find<QComboBox>("modelPicker")->isEnabled()) << "rows wait for the load";
  answer(settingsConfig());
  keep("thread");
  EXPECT_FALSE(shown("offline"));
  ASSERT_TRUE(shown("scope"));
  EXPECT_TRUE(find<QPushButton>("scopeThisChat")->isChecked());
  EXPECT_FALSE(find<QPushButton>("scopeAllChats")->isChecked());
  EXPECT_EQ(find<QGroupBox>("summary")->title(), "This chat");
  EXPECT_EQ(find<QLabel>("summaryFolder")->text(), "/home/me/project");
  EXPECT_TRUE(find<QCheckBox>("planMode")->isChecked());
  auto* effort = find<QComboBox>("effortPicker");
  EXPECT_EQ(items(effort).size(), 3u);
  EXPECT_EQ(effort->currentIndex(), -1);
  EXPECT_TRUE(effort->currentText().isEmpty());
  auto* access = find<QComboBox>("accessPicker");
  ASSERT_EQ(access->count(), 4);
  const auto* rows = qobject_cast<QStandardItemModel*>(access->model());
  EXPECT_FALSE(rows->item(3)->isEnabled()) << "a profile not allowed";
  EXPECT_TRUE(rows->item(2)->isEnabled());
  EXPECT_EQ(find<QLabel>("accessDescription")->text(), "Edits inside the project.");
  EXPECT_TRUE(choices.empty()) << "a fill is no choice";

  // A model without efforts hides the effort picker.
  find<QComboBox>("modelPicker")->activated(1);
  QApplication::processEvents();
  EXPECT_EQ(choices, std::vector<std::string>{"model"});
  EXPECT_FALSE(shown("effortPicker"));
  find<QComboBox>("modelPicker")->activated(0);
  access->activated(2);
  QApplication::processEvents();
  ASSERT_TRUE(find<QPushButton>("save")->isEnabled());
  QTest::mouseClick(find<QPushButton>("save"), Qt::LeftButton);
  QApplication::processEvents();
  QMessageBox* box = dialog->confirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Allow full access?");
  EXPECT_EQ(box->informativeText(), "Access files outside this project.");
  box->grab().save(test::screenshotPath(QString("model-settings-confirm-") +
                                        (GetParam() == ColorScheme::dark ? "dark" : "light") +
                                        ".png"));
  QPushButton* allow = nullptr;
  for (auto* button : box->findChildren<QPushButton*>())
    if (button->text() == "Allow") allow = button;
  ASSERT_NE(allow, nullptr);
  const std::size_t before = client->configCalls.size();
  QTest::mouseClick(allow, Qt::LeftButton);
  loop.runUntilIdle();
  QApplication::processEvents();
  EXPECT_EQ(dialog->confirmation(), nullptr);
  ASSERT_EQ(client->configCalls.size(), before + 1);
  ASSERT_TRUE(client->configCalls.back().edit);
  EXPECT_EQ(client->configCalls.back().edit->access, "danger-full-access");
  EXPECT_EQ(client->configCalls.back().edit->threadScoped, true);

  answer(settingsConfig());
  EXPECT_FALSE(dialog->isVisible()) << "a saved sheet closes";
  EXPECT_EQ(client->toastText, "Updated");
}

TEST_P(CodexModelSettingsWidgetTest, AConflictDisablesSaveUntilReload) {
  open();
  answer(settingsConfig());
  QTest::mouseClick(find<QPushButton>("scopeAllChats"), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(find<QGroupBox>("summary")->title(), "All chats");
  EXPECT_FALSE(shown("planMode"));
  find<QComboBox>("approvalPicker")->activated(2);
  QApplication::processEvents();
  EXPECT_TRUE(find<QPushButton>("save")->isEnabled());
  CodexModelConfigSummary moved = settingsConfig();
  moved.selectedModel = "mini";
  moved.version = "v2";
  client->config = moved;
  client->announce();
  loop.runUntilIdle();
  QApplication::processEvents();
  keep("conflict");
  EXPECT_TRUE(shown("conflict"));
  EXPECT_FALSE(find<QPushButton>("save")->isEnabled());
  EXPECT_EQ(find<QComboBox>("approvalPicker")->currentText(), "Never") << "the edit is kept";
  QTest::mouseClick(find<QPushButton>("conflictReload"), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(shown("conflict"));
  EXPECT_EQ(find<QComboBox>("modelPicker")->currentText(), "Mini");
  EXPECT_EQ(find<QComboBox>("approvalPicker")->currentText(), "Ask");

  // Escape is Close: the sheet closes without saving.
  const std::size_t requests = client->configCalls.size();
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(client->configCalls.size(), requests);
}

INSTANTIATE_TEST_SUITE_P(Schemes, CodexModelSettingsWidgetTest,
                         ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const auto& info) {
                           return info.param == ColorScheme::dark ? "dark" : "light";
                         });

}  // namespace
}  // namespace hx
