// The git panel's window on a private Xvfb, the view-model on a manual loop
// with the client played by hand. Screenshots for a person land in
// <build>/screenshots/remote-views/.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "remote/gitviews/chat_git_view.h"
#include "remote/gitviews/git_rail_geometry.h"
#include "remote/gitviews/qt/chat_git_change_list.h"
#include "remote/gitviews/qt/chat_git_window.h"
#include "remote/gitviews/qt/git_patch_page_view.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/drawn_text.h"
#include "tests/remote/views/typed_behind_the_loop.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using GitWindowAction = GitOperationRequest::Action;

GitFileStatusEntry windowEntry(std::string path, std::string index, std::string worktree) {
  return {.path = std::move(path),
          .indexStatus = std::move(index),
          .worktreeStatus = std::move(worktree),
          .unstagedAdditions = 4,
          .unstagedDeletions = 1};
}

// A main line with a feature branch merged back, and changes on both sides.
GitRepoStatusSnapshot branchedHistory() {
  GitRepoStatusSnapshot status{
      .name = "halvix",
      .branch = "main",
      .upstream = "origin/main",
      .isRoot = true,
      .version = "v1",
      .files = {windowEntry("src/app/main.cpp", "M", "M"),
                windowEntry("src/app/view.cpp", " ", "M"), windowEntry("docs/notes.md", "?", "?")},
      .branches = {"main", "feature/rail", "release"},
      .aheadCount = 2,
      .behindCount = 1};
  const auto at = [](double unix) { return WallTime::fromUnixSeconds(unix); };
  status.commits = {
      {.id = "m000000001",
       .subject = "Merge feature/rail",
       .parents = {"a000000002", "b000000003"},
       .author = "Ann",
       .timestamp = at(1709543100),
       .refs = {{"main", GitCommitRefBadge::Kind::headBranch},
                {"origin/main", GitCommitRefBadge::Kind::remoteBranch}}},
      {.id = "b000000003",
       .subject = "Draw the rail",
       .parents = {"a000000002"},
       .author = "Bo",
       .timestamp = at(1709540000),
       .refs = {{"feature/rail", GitCommitRefBadge::Kind::localBranch}}},
      {.id = "a000000002",
       .subject = "Lay out rows",
       .parents = {"r000000004"},
       .author = "Ann",
       .timestamp = at(1709530000)},
      {.id = "r000000004",
       .subject = "",
       .parents = {},
       .author = "Ann",
       .timestamp = at(0),
       .refs = {{"v0.1", GitCommitRefBadge::Kind::tag}}},
  };
  status.headOID = "m000000001";
  return status;
}

class GitWindowRig {
 public:
  // `queuedStates`: states reach the window as they do in the program, as
  // events the GUI thread takes after the keys typed before them.
  explicit GitWindowRig(bool reduceMotion = false, bool queuedStates = false) {
    client->scope = scope;
    view = ChatGitView::create(
        loop, {.chat = client, .scope = scope, .calendar = ChatCalendar("UTC", "en_US")});
    window = std::make_unique<ChatGitWindow>(
        [this](std::function<void(ChatGitView&)> action) {
          loop.post([this, action = std::move(action)] { action(*view); });
        },
        ChatGitWindow::Options{.reduceMotion = reduceMotion});
    view->onChange = [this, queuedStates] {
      if (!queuedStates) return window->setState(view->state());
      QMetaObject::invokeMethod(
          qApp, [this, state = view->state()] { window->setState(state); }, Qt::QueuedConnection);
    };
    view->dismiss = [this] { ++dismissed; };
    window->setState(view->state());
    window->resize(600, 720);
    window->show();
    settle();
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      loop.advance(Seconds(0));
      QApplication::processEvents();
    }
  }
  void answer(const GitRepoStatusSnapshot& status) {
    client->answer(client->calls.size() - 1, GitOperationResult{.status = status});
    settle();
  }
  void click(QWidget* widget, QPoint at = {}) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isEnabled());
    QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
    settle();
  }
  template <class W>
  W* named(const QString& name) const {
    for (W* widget : window->findChildren<W*>(name)) {
      if (widget->isVisibleTo(window.get())) return widget;
    }
    return nullptr;
  }
  QAbstractButton* button(const QString& text) const {
    for (auto* b : window->findChildren<QAbstractButton*>()) {
      if (b->isVisibleTo(window.get()) && (b->text() == text || b->accessibleName() == text))
        return b;
    }
    return nullptr;
  }
  const GitOperationRequest& last() const { return client->calls.back().request; }

  ManualEventLoop loop;
  ChatWorkspaceScope scope{"host", "project", Uuid::random()};
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::shared_ptr<ChatGitView> view;
  std::unique_ptr<ChatGitWindow> window;
  int dismissed = 0;
};

class ChatGitWindowWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
  }
};

TEST_F(ChatGitWindowWidgetTest, TheWindowLoadsShowsTheCardsAndDrawsTheBusyAndOfflineStates) {
  GitWindowRig rig;
  EXPECT_GE(rig.window->minimumWidth(), 540);
  EXPECT_GE(rig.window->minimumHeight(), 500);
  EXPECT_EQ(rig.window->windowTitle(), "Git");
  ASSERT_EQ(rig.client->calls.size(), 1u);
  EXPECT_NE(rig.named<QWidget>("gitLoading"), nullptr);
  rig.answer(branchedHistory());
  EXPECT_EQ(rig.window->windowTitle(), "halvix");
  EXPECT_EQ(rig.named<QWidget>("gitLoading"), nullptr);
  EXPECT_EQ(rig.named<QLabel>("gitBranchName")->text(), "main");
  EXPECT_EQ(rig.named<QLabel>("gitAhead")->text(), "\u21912");
  EXPECT_EQ(rig.named<QLabel>("gitBehind")->text(), "\u21931");
  EXPECT_EQ(rig.named<QLabel>("gitUpstream"), nullptr);
  EXPECT_NE(rig.named<QWidget>("gitCommitsCard"), nullptr);

  rig.click(rig.window->changeList(false), rig.window->changeList(false)->buttonRect(1).center());
  ASSERT_EQ(rig.client->calls.size(), 2u);
  EXPECT_EQ(rig.last(), (GitOperationRequest{.action = GitWindowAction::stage,
                                             .path = "docs/notes.md",
                                             .expectedVersion = "v1"}));
  EXPECT_NE(rig.named<QWidget>("gitBusy"), nullptr);
  EXPECT_EQ(rig.named<QWidget>("gitRefresh"), nullptr);
  EXPECT_FALSE(rig.window->body()->widget()->isEnabled());
  rig.client->answer(1, {});
  rig.settle();
  EXPECT_EQ(rig.named<QLabel>("gitActionText")->text(), "Done");
  rig.click(rig.named<QWidget>("gitActionDismiss"));
  EXPECT_EQ(rig.named<QWidget>("gitActionMessage"), nullptr);

  rig.client->isReady = false;
  rig.client->announce();
  rig.settle();
  EXPECT_NE(rig.named<QWidget>("gitOffline"), nullptr);
  EXPECT_FALSE(rig.named<QWidget>("gitRefresh")->isEnabled());
  EXPECT_FALSE(rig.window->body()->widget()->isEnabled());
}

TEST_F(ChatGitWindowWidgetTest, TheChangeListPaintsOnlyTheRowsInView) {
  GitWindowRig rig;
  GitRepoStatusSnapshot status = branchedHistory();
  status.commits.clear();
  status.files.clear();
  for (int i = 0; i < 2000; ++i)
    status.files.push_back(windowEntry("f" + std::to_string(i) + ".txt", " ", "M"));
  rig.answer(status);
  ChatGitChangeList* list = rig.window->changeList(false);
  ASSERT_EQ(list->section().rows.size(), 2000u);
  EXPECT_TRUE(list->findChildren<QWidget*>().empty()) << "no widget per file";
  list->takePaintedRows();
  list->repaint();
  const std::size_t painted = list->takePaintedRows();
  EXPECT_GT(painted, 0u);
  EXPECT_LT(painted, 40u);
}

TEST_F(ChatGitWindowWidgetTest, AssistiveToolsSeeEachRowAsAButtonNamedWithTheRealPath) {
  GitWindowRig rig;
  GitRepoStatusSnapshot status = branchedHistory();
  status.files = {windowEntry("dir/a\nb.txt", " ", "M")};
  rig.answer(status);
  ChatGitChangeList* list = rig.window->changeList(false);
  QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(list);
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->childCount(), 2);
  EXPECT_EQ(shown->child(0)->text(QAccessible::Name), "dir");
  QAccessibleInterface* file = shown->child(1);
  EXPECT_EQ(file->role(), QAccessible::Button);
  EXPECT_EQ(file->text(QAccessible::Name), "Stage dir/a\nb.txt");
  EXPECT_EQ(shown->indexOfChild(file), 1);
  ASSERT_NE(file->actionInterface(), nullptr);
  file->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  rig.settle();
  EXPECT_EQ(rig.last(), (GitOperationRequest{.action = GitWindowAction::stage,
                                             .path = "dir/a\nb.txt",
                                             .expectedVersion = "v1"}));
}

TEST_F(ChatGitWindowWidgetTest, RowsPushTheirPagesAndBackPopsThem) {
  GitWindowRig rig;
  rig.answer(branchedHistory());
  const auto rows = rig.window->findChildren<QWidget*>("gitCommitRow");
  ASSERT_EQ(rows.size(), 4);
  rig.click(rows[0]);
  ASSERT_NE(rig.window->page(0), nullptr);
  EXPECT_EQ(rig.window->navigation()->currentWidget(), rig.window->page(0));
  EXPECT_EQ(rig.named<QLabel>("patchTitle")->text(), "m0000000");
  EXPECT_EQ(rig.last(),
            (GitOperationRequest{.action = GitWindowAction::diff, .commitID = "m000000001"}));
  rig.click(rig.button("Back"));
  EXPECT_EQ(rig.window->navigation()->currentWidget(), rig.window->body());

  ChatGitChangeList* staged = rig.window->changeList(true);
  // The staged tree: "src/app" joined, then main.cpp.
  ASSERT_EQ(staged->section().rows.size(), 2u);
  rig.click(staged, staged->buttonRect(1).center() - QPoint(80, 0));
  EXPECT_EQ(rig.named<QLabel>("patchTitle")->text(), "main.cpp");
  EXPECT_EQ(rig.last(),
            (GitOperationRequest{
                .action = GitWindowAction::diff, .path = "src/app/main.cpp", .staged = true}));
}

TEST_F(ChatGitWindowWidgetTest, OnlyTheSubjectAndMetaLinesOpenACommitAndBadgesReadAsWritten) {
  GitWindowRig rig;
  GitRepoStatusSnapshot status = branchedHistory();
  status.commits[1].refs = {{"r&d", GitCommitRefBadge::Kind::localBranch},
                            {"v&1", GitCommitRefBadge::Kind::tag}};
  rig.answer(status);
  const auto rows = rig.window->findChildren<QWidget*>("gitCommitRow");
  ASSERT_EQ(rows.size(), 4);
  QWidget* row = rows[1];
  QAbstractButton* switches = nullptr;
  QLabel* tag = nullptr;
  for (QWidget* badge : row->findChildren<QWidget*>("gitBadge")) {
    if (auto* button = dynamic_cast<QAbstractButton*>(badge)) switches = button;
    if (auto* label = dynamic_cast<QLabel*>(badge)) tag = label;
  }
  ASSERT_NE(switches, nullptr);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(test::drawnName(switches), "r&d");
  EXPECT_FALSE(test::bindsAKey(switches->text()));
  EXPECT_EQ(tag->text(), "v&1");

  const std::size_t calls = rig.client->calls.size();
  rig.click(tag);
  // The strip beside the badges, right of the last one.
  rig.click(row, QPoint(row->width() - 4, tag->geometry().center().y()));
  EXPECT_EQ(rig.window->page(0), nullptr);
  EXPECT_EQ(rig.client->calls.size(), calls);
  for (const char* line : {"gitCommitMeta", "gitCommitSubject"}) {
    SCOPED_TRACE(line);
    rig.click(row->findChild<QLabel*>(line));
    ASSERT_NE(rig.window->page(0), nullptr);
    EXPECT_EQ(rig.last(),
              (GitOperationRequest{.action = GitWindowAction::diff, .commitID = "b000000003"}));
    rig.click(rig.button("Back"));
    rig.settle();
  }
}

TEST_F(ChatGitWindowWidgetTest, TheConfirmationIsAPlainTextMessageBox) {
  GitWindowRig rig;
  rig.answer(branchedHistory());
  rig.click(rig.button("Push"));
  QMessageBox* box = rig.window->confirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), "Push main to origin/main?");
  EXPECT_EQ(box->informativeText(), "halvix");
  ASSERT_EQ(box->buttons().size(), 2);
  QAbstractButton* cancel = nullptr;
  for (auto* b : box->buttons()) {
    if (b->text() == "Cancel") cancel = b;
  }
  ASSERT_NE(cancel, nullptr);
  rig.click(cancel);
  EXPECT_EQ(rig.window->confirmation(), nullptr);
  EXPECT_FALSE(rig.view->pendingConfirmation().has_value());
  EXPECT_EQ(rig.client->calls.size(), 1u);

  rig.click(rig.button("Pull"));
  box = rig.window->confirmation();
  ASSERT_NE(box, nullptr);
  for (auto* b : box->buttons()) {
    if (b->text() == "Confirm") rig.click(b);
  }
  ASSERT_EQ(rig.client->calls.size(), 2u);
  EXPECT_EQ(rig.last(),
            (GitOperationRequest{.action = GitWindowAction::pull, .expectedVersion = "v1"}));

  // A typed message survives its own echo and is what the dialog says.
  rig.client->answer(1, {});
  rig.settle();
  auto* message = rig.named<QPlainTextEdit>("gitCommitMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_FALSE(rig.named<QWidget>("gitCommit")->isEnabled());
  QTest::keyClicks(message, "fix it");
  rig.settle();
  EXPECT_EQ(message->toPlainText(), "fix it");
  rig.click(rig.named<QWidget>("gitCommit"));
  ASSERT_NE(rig.window->confirmation(), nullptr);
  EXPECT_EQ(rig.window->confirmation()->text(), "Commit to main?");
  EXPECT_EQ(rig.window->confirmation()->informativeText(), "fix it");
}

TEST_F(ChatGitWindowWidgetTest, TheDrawerAnimatesUnlessMotionIsReducedAndReturnCreatesNothing) {
  for (const bool reduce : {false, true}) {
    GitWindowRig rig(reduce);
    rig.answer(branchedHistory());
    rig.click(rig.named<QWidget>("gitBranchButton"));
    EXPECT_TRUE(rig.window->drawer()->isVisible());
    EXPECT_EQ(rig.window->drawerAnimation()->state() == QAbstractAnimation::Running, !reduce);
    EXPECT_EQ(rig.window->drawerAnimation()->duration(), 180);
    // Its rows take presses once it has opened.
    if (rig.window->drawerAnimation()->state() == QAbstractAnimation::Running) {
      QSignalSpy opened(rig.window->drawerAnimation(), &QAbstractAnimation::finished);
      ASSERT_TRUE(opened.wait(5000));
    }
    const auto rows = rig.window->findChildren<QPushButton*>("gitBranchRow");
    ASSERT_EQ(rows.size(), 3);
    EXPECT_FALSE(rows[0]->isEnabled()) << "the current branch";

    auto* field = rig.named<QLineEdit>("gitNewBranch");
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, " feat/x ");
    rig.settle();
    QTest::keyClick(field, Qt::Key_Return);
    rig.settle();
    EXPECT_EQ(rig.window->confirmation(), nullptr);
    EXPECT_EQ(rig.view->branchName(), " feat/x ");
    rig.click(rig.button("Create"));
    ASSERT_NE(rig.window->confirmation(), nullptr);
    EXPECT_EQ(rig.window->confirmation()->text(), "Create and switch to feat/x?");
  }
}

// Each key's state comes back after the next key was typed: the field keeps
// every key where it was typed, and the model ends with the whole text.
TEST_F(ChatGitWindowWidgetTest, KeysTypedWhileTheLoopIsBusyAreNeverUndoneByAnOlderState) {
  GitWindowRig rig(true, true);
  rig.answer(branchedHistory());
  rig.click(rig.named<QWidget>("gitBranchButton"));
  auto* branch = rig.named<QLineEdit>("gitNewBranch");
  auto* message = rig.named<QPlainTextEdit>("gitCommitMessage");
  ASSERT_NE(branch, nullptr);
  ASSERT_NE(message, nullptr);
  struct Case {
    const char* name;
    QWidget* field;
    std::function<QString()> shown;
    std::function<std::string()> stored;
  };
  for (const Case& c :
       {Case{"new branch", branch, [&] { return branch->text(); },
             [&] { return rig.view->branchName(); }},
        Case{"commit message", message, [&] { return message->toPlainText(); },
             [&] { return rig.view->commitMessage(); }}}) {
    SCOPED_TRACE(c.name);
    test::typeBehindTheLoop(
        c.field, "fix", [&] { rig.loop.advance(Seconds(0)); }, [&] { rig.settle(); });
    EXPECT_EQ(c.shown(), "fix");
    EXPECT_EQ(c.stored(), "fix");
  }

  // A change the person did not make is shown: the commit clears its message.
  rig.click(rig.named<QWidget>("gitCommit"));
  ASSERT_NE(rig.window->confirmation(), nullptr);
  for (auto* b : rig.window->confirmation()->buttons()) {
    if (b->text() == "Confirm") rig.click(b);
  }
  rig.client->answer(rig.client->calls.size() - 1, {});
  rig.settle();
  EXPECT_EQ(message->toPlainText(), "");
  EXPECT_EQ(branch->text(), "fix");
}

TEST_F(ChatGitWindowWidgetTest, ScreenshotsOfTheBranchedHistoryWithTheRailsContinuous) {
  for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    ViewStyle::apply(scheme);
    GitWindowRig rig(true);
    rig.answer(branchedHistory());
    rig.click(rig.named<QWidget>("gitBranchButton"));
    rig.window->body()->verticalScrollBar()->setValue(0);
    const QString suffix = scheme == ColorScheme::dark ? "-dark.png" : "-light.png";
    rig.window->grab().save(test::screenshotPath("git-panel-drawer" + suffix));
    auto* card = rig.named<QWidget>("gitCommitsCard");
    ASSERT_NE(card, nullptr);
    rig.window->body()->ensureWidgetVisible(card);
    rig.settle();
    rig.window->grab().save(test::screenshotPath("git-panel-history" + suffix));

    // The main lane runs unbroken over every boundary between commit rows.
    const auto rows = card->findChildren<QWidget*>("gitCommitRow");
    ASSERT_EQ(rows.size(), 4);
    const QImage image = card->grab().toImage();
    const int x = rows[0]->x() + static_cast<int>(GitRailGeometry::laneX(0));
    const auto accent = [](QColor c) { return c.blue() - c.red() > 40; };
    for (int i = 1; i < rows.size(); ++i) {
      const int boundary = rows[i]->y();
      for (const int y : {boundary - 1, boundary, boundary + 1}) {
        EXPECT_TRUE(accent(image.pixelColor(x, y)))
            << "row " << i << " y " << y << " " << test::describe(image.pixelColor(x, y));
      }
    }
  }
  ViewStyle::apply(ColorScheme::light);
}

}  // namespace
}  // namespace hx
