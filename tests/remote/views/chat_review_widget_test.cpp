// The diff viewer's comment and source widgets, the changes card and sheet
// and the full patch page, on a private Xvfb: found by their accessible
// names, pressed with QTest, their view-models on a manual loop this thread
// runs. Screenshots for a person land in <build>/screenshots/remote-views/.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextBlock>
#include <memory>
#include <string>

#include "host/git/studio_git_service.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/chatviews/chat_changes_button.h"
#include "remote/chatviews/qt/chat_changes_card.h"
#include "remote/gitviews/git_patch_page.h"
#include "remote/gitviews/qt/chat_diff_panel.h"
#include "remote/gitviews/qt/comment_editor_dialog.h"
#include "remote/gitviews/qt/git_patch_page_view.h"
#include "remote/gitviews/qt/source_preview_dialog.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

// src/a.c with a context line (old 7, new 9), a deleted and an added line,
// then git's note on a missing final line feed.
const std::string reviewedPatch =
    "diff --git a/src/a.c b/src/a.c\n--- a/src/a.c\n+++ b/src/a.c\n"
    "@@ -7,2 +9,2 @@\n int keep;\n-int gone;\n+int fresh;\n\\ No newline at end of file\n";

std::shared_ptr<test::FakeChatViewClient> scopedClient() {
  auto fake = std::make_shared<test::FakeChatViewClient>();
  fake->scope = ChatWorkspaceScope{"host", "project", Uuid::random()};
  return fake;
}

// The visible widgets below `root` of `type` whose accessible name is `name`.
template <class T = QWidget>
std::vector<T*> named(QWidget* root, const QString& name) {
  std::vector<T*> found;
  for (T* widget : root->findChildren<T*>()) {
    if (widget->isVisible() && widget->accessibleName() == name) found.push_back(widget);
  }
  return found;
}

template <class T = QWidget>
T* onlyNamed(QWidget* root, const QString& name) {
  const auto found = named<T>(root, name);
  return found.size() == 1 ? found.front() : nullptr;
}

QPushButton* buttonWithText(QWidget* root, const QString& text) {
  for (auto* button : root->findChildren<QPushButton*>()) {
    if (button->isVisible() && button->text() == text) return button;
  }
  return nullptr;
}

QString labelText(QWidget* root, const char* objectName) {
  auto* label = root->findChild<QLabel*>(objectName);
  return label && label->isVisible() ? label->text() : QString();
}

// The viewer in the panel its owners show, drawn from each state its
// view-model publishes.
class ReviewPanelRig {
 public:
  explicit ReviewPanelRig(std::string patch) {
    content = ChatDiffContent::create(loop, {.patch = std::move(patch), .chat = client});
    panel = std::make_unique<ChatDiffPanel>(
        ChatDiffPanel::Actions::on([this](std::function<void(ChatDiffContent&)> action) {
          loop.post([this, action = std::move(action)] { action(*content); });
        }));
    content->onChange = [this] { panel->setState(content->state()); };
    panel->setState(content->state());
    panel->resize(560, 520);
    panel->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  }
  void settle() {
    loop.advance(Seconds(0));
    QApplication::processEvents();
  }
  void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = scopedClient();
  std::shared_ptr<ChatDiffContent> content;
  std::unique_ptr<ChatDiffPanel> panel;
};

class ChatReviewWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
  }
};

TEST_F(ChatReviewWidgetTest, ACommentIsWrittenShownUnderItsLineAndSent) {
  ReviewPanelRig rig(reviewedPatch);
  QWidget* root = rig.panel.get();
  // Context, deletion and addition take comments; hunk header and note do not.
  EXPECT_EQ(named<QAbstractButton>(root, "Add comment on line 9").size(), 1u);
  EXPECT_EQ(named<QAbstractButton>(root, "Add comment on line 8").size(), 1u);
  EXPECT_EQ(named<QAbstractButton>(root, "Add comment on line 10").size(), 1u);
  EXPECT_EQ(rig.panel->view()->findChildren<QWidget*>("diffAddComment").size(), 3u);
  EXPECT_FALSE(root->findChild<QWidget*>("diffReviewStrip")->isVisible());

  rig.click(onlyNamed<QAbstractButton>(root, "Add comment on line 9"));
  CommentEditorDialog* editor = rig.panel->commentEditor();
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->windowTitle(), "Add comment");
  EXPECT_GE(editor->width(), 420);
  EXPECT_GE(editor->height(), 280);
  EXPECT_EQ(labelText(editor, "commentLocation"), "src/a.c:L9");
  EXPECT_EQ(labelText(editor, "commentSnippet"), "int keep;");
  QPushButton* addButton = buttonWithText(editor, "Add");
  ASSERT_NE(addButton, nullptr);
  ASSERT_NE(buttonWithText(editor, "Cancel"), nullptr);
  EXPECT_FALSE(addButton->isEnabled());
  auto* field = editor->findChild<QPlainTextEdit*>("commentText");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->placeholderText(), "Describe the change\u2026");
  QTest::keyClicks(field, "   ");
  rig.settle();
  EXPECT_FALSE(addButton->isEnabled());
  QTest::keyClicks(field, "keep this");
  rig.settle();
  ASSERT_TRUE(addButton->isEnabled());
  rig.click(addButton);
  EXPECT_EQ(rig.panel->commentEditor(), nullptr);

  // The bubble under line 9 and the strip.
  QWidget* bubble = onlyNamed(root, "keep this");
  ASSERT_NE(bubble, nullptr);
  EXPECT_EQ(bubble->objectName(), "diffCommentBubble");
  QWidget* strip = root->findChild<QWidget*>("diffReviewStrip");
  ASSERT_TRUE(strip->isVisible());
  EXPECT_NE(onlyNamed<QLabel>(strip, "1 comments"), nullptr);
  EXPECT_NE(onlyNamed<QLabel>(strip, "Send to Codex"), nullptr);
  rig.panel->grab().save(test::screenshotPath("review-comment-and-strip.png"));

  rig.click(onlyNamed<QPushButton>(strip, "Send"));
  ASSERT_EQ(rig.client->sent.size(), 1u);
  EXPECT_TRUE(rig.client->sent[0].keepDraft);
  EXPECT_NE(rig.client->sent[0].text.find("Comment: keep this"), std::string::npos);
  EXPECT_FALSE(strip->isVisible());
  EXPECT_TRUE(named(root, "keep this").empty());
}

TEST_F(ChatReviewWidgetTest, BubblesComeOffOneByOneAndSendWaitsForTheConnection) {
  ReviewPanelRig rig(reviewedPatch);
  QWidget* root = rig.panel.get();
  rig.client->isReady = false;
  for (const char* text : {"first", "second"}) {
    rig.click(onlyNamed<QAbstractButton>(root, "Add comment on line 10"));
    QTest::keyClicks(rig.panel->commentEditor()->findChild<QPlainTextEdit*>("commentText"), text);
    rig.settle();
    rig.content->addComment(*rig.content->annotationDraft());
    rig.settle();
  }
  ASSERT_NE(onlyNamed(root, "first"), nullptr);
  ASSERT_NE(onlyNamed(root, "second"), nullptr);
  // The second bubble lies below the first, both under the row.
  EXPECT_GT(onlyNamed(root, "second")->y(), onlyNamed(root, "first")->y());
  QWidget* strip = root->findChild<QWidget*>("diffReviewStrip");
  EXPECT_NE(onlyNamed<QLabel>(strip, "2 comments"), nullptr);
  ASSERT_NE(onlyNamed<QPushButton>(strip, "Send"), nullptr);
  EXPECT_FALSE(onlyNamed<QPushButton>(strip, "Send")->isEnabled());
  ASSERT_NE(onlyNamed<QPushButton>(strip, "Clear"), nullptr);
  EXPECT_TRUE(onlyNamed<QPushButton>(strip, "Clear")->isEnabled());

  rig.click(onlyNamed<QAbstractButton>(onlyNamed(root, "first"), "Remove comment"));
  EXPECT_TRUE(named(root, "first").empty());
  EXPECT_NE(onlyNamed(root, "second"), nullptr);
  EXPECT_NE(onlyNamed<QLabel>(strip, "1 comments"), nullptr);
  rig.click(onlyNamed<QPushButton>(strip, "Clear"));
  EXPECT_FALSE(strip->isVisible());
  EXPECT_TRUE(rig.client->sent.empty());
}

TEST_F(ChatReviewWidgetTest, EscapeKeepsTheTypedTextUntilTheNextComment) {
  ReviewPanelRig rig(reviewedPatch);
  QWidget* root = rig.panel.get();
  rig.click(onlyNamed<QAbstractButton>(root, "Add comment on line 8"));
  CommentEditorDialog* editor = rig.panel->commentEditor();
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor->findChild<QPlainTextEdit*>("commentText"), "half");
  rig.settle();
  QTest::keyClick(editor, Qt::Key_Escape);
  rig.settle();
  EXPECT_EQ(rig.panel->commentEditor(), nullptr);
  EXPECT_EQ(rig.content->annotationText(), "half");
  rig.click(onlyNamed<QAbstractButton>(root, "Add comment on line 8"));
  ASSERT_NE(rig.panel->commentEditor(), nullptr);
  EXPECT_EQ(rig.panel->commentEditor()->findChild<QPlainTextEdit*>("commentText")->toPlainText(),
            "");
}

TEST_F(ChatReviewWidgetTest, TheSourceSheetShowsTheHostsFullPreviewToItsLastNumber) {
  ReviewPanelRig rig(reviewedPatch);
  // The host's most: 524,288 bytes of 64-byte lines, then its notice.
  std::string file;
  for (int i = 0; file.size() < StudioGitService::previewFileLimit; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line += std::string(63 - line.size(), 'x') + "\n";
    file += line;
  }
  file += StudioGitService::previewTruncationNotice;
  ASSERT_EQ(file.size(), StudioGitService::previewFileLimit + 31);

  rig.click(rig.panel->view()->findChild<QPushButton*>("diffSource"));
  ASSERT_EQ(rig.client->calls.size(), 1u);
  rig.client->answer(0, GitOperationResult{.filePath = "src/deep/a.c", .fileContent = file});
  rig.settle();
  SourcePreviewDialog* sheet = rig.panel->sourcePreview();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  EXPECT_EQ(sheet->windowTitle(), "a.c");
  EXPECT_GE(sheet->width(), 560);
  EXPECT_GE(sheet->height(), 420);
  QPlainTextEdit* text = sheet->text();
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::NoWrap);
  const int rows = text->document()->blockCount();
  EXPECT_EQ(rows, 8192 + 3);
  EXPECT_EQ(text->document()->lastBlock().text(), "\u2026 file truncated at 512 KiB");

  text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
  QApplication::processEvents();
  const QImage image = sheet->grab().toImage();
  image.save(test::screenshotPath("source-preview-end.png"));
  // The last row is in view, and its number is drawn in the gutter beside it.
  QTextCursor last(text->document()->lastBlock());
  const QRect row = text->cursorRect(last);
  ASSERT_TRUE(text->viewport()->rect().contains(row.center())) << row.y();
  QWidget* gutter = text->findChild<QWidget*>("sourceNumbers");
  ASSERT_NE(gutter, nullptr);
  EXPECT_EQ(gutter->width(), 40 + 16);
  const QImage numbers = gutter->grab().toImage();
  const QColor background = numbers.pixelColor(2, 2);
  const int y = gutter->mapFrom(text, text->viewport()->mapTo(text, row.center())).y();
  int inked = 0;
  for (int x = 0; x < numbers.width(); ++x) {
    for (int dy = -4; dy <= 4; ++dy) {
      if (!test::near(numbers.pixelColor(x, std::clamp(y + dy, 0, numbers.height() - 1)),
                      background, 40))
        ++inked;
    }
  }
  EXPECT_GT(inked, 10) << "no number beside the last row";

  rig.click(buttonWithText(sheet, "Close"));
  EXPECT_EQ(rig.panel->sourcePreview(), nullptr);
  EXPECT_FALSE(rig.content->sourcePreview());
}

// The card as the timeline places it, and its sheet over the card's own
// viewer, each opening's.
class ChangesCardRig {
 public:
  explicit ChangesCardRig(std::string text) {
    button = ChatChangesButton::create(
        loop, {.line = ChatLine{.id = Uuid::random(), .role = "changes", .text = std::move(text)},
               .chat = client});
    const auto post = [this](std::function<void()> action) { loop.post(std::move(action)); };
    card = std::make_unique<ChatChangesCard>(ChatChangesCard::Actions{
        .open = [this, post] { post([this] { button->open(); }); },
        .close = [this, post] { post([this] { button->close(); }); },
        .toggleWrapLines = [this, post] { post([this] { button->toggleWrapLines(); }); },
        .viewer = ChatDiffPanel::Actions::on([this](std::function<void(ChatDiffContent&)> action) {
          loop.post([this, action = std::move(action)] {
            if (button->viewer()) action(*button->viewer());
          });
        }),
    });
    button->onChange = [this] { draw(); };
    draw();
    card->resize(420, card->sizeHint().height());
    card->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(card.get()));
  }
  void draw() {
    std::optional<ChatDiffViewState> viewer;
    if (const auto& content = button->viewer()) {
      content->onChange = [this] { draw(); };
      viewer = content->state();
    }
    card->setState(button->state(), viewer);
  }
  void settle() {
    loop.advance(Seconds(0));
    QApplication::processEvents();
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = scopedClient();
  std::shared_ptr<ChatChangesButton> button;
  std::unique_ptr<ChatChangesCard> card;
};

std::string sixFiles() {
  std::string text;
  for (int n = 1; n <= 6; ++n) {
    const std::string path = "src/module/file" + std::to_string(n) + ".c";
    text += "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path +
            "\n@@ -1,1 +1,2 @@\n-old\n+new\n+more\n";
  }
  return text;
}

TEST_F(ChatReviewWidgetTest, TheCardInBothSchemes) {
  struct Case {
    ColorScheme scheme;
    QColor background;
    const char* picture;
  };
  for (const Case& c : {Case{ColorScheme::light, QColor(Qt::white), "changes-card-light.png"},
                        Case{ColorScheme::dark, ViewStyle::color(ViewColor{0.11, 0.15, 0.2}),
                             "changes-card-dark.png"}}) {
    ViewStyle::apply(c.scheme);
    ChangesCardRig rig(sixFiles());
    QWidget* card = onlyNamed(rig.card.get(), "View changes");
    ASSERT_NE(card, nullptr);
    EXPECT_LE(card->width(), 290);
    EXPECT_GE(rig.card->width() - card->width(), 52);
    const QImage image = rig.card->grab().toImage();
    image.save(test::screenshotPath(c.picture));
    // Inside the rounded corners, right of the rail and the text.
    const QColor inside = card->grab().toImage().pixelColor(card->width() - 4, card->height() / 2);
    EXPECT_TRUE(test::near(inside, c.background)) << test::describe(inside);
    // The rail down the file block, blue at 0.45 over the card.
    const QImage cardImage = card->grab().toImage();
    const auto rail = test::runsDown(cardImage, 12, [&](QColor p) {
      return test::near(p, test::over(chatGitBlue.withOpacity(0.45), c.background), 6);
    });
    ASSERT_FALSE(rail.empty());
    EXPECT_GT(rail.front().second, card->height() / 2);
  }
}

TEST_F(ChatReviewWidgetTest, TheSheetOpensFreshKeepsTheWrapModeAndClosesOnSend) {
  ChangesCardRig rig(sixFiles());
  QTest::mouseClick(onlyNamed<QAbstractButton>(rig.card.get(), "View changes"), Qt::LeftButton);
  rig.settle();
  ChatChangesSheet* sheet = rig.card->sheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  EXPECT_EQ(sheet->windowTitle(), "Changes");
  EXPECT_GE(sheet->width(), 580);
  EXPECT_GE(sheet->height(), 440);
  auto* toggle = onlyNamed<QAbstractButton>(sheet, "Scroll horizontally");
  ASSERT_NE(toggle, nullptr);
  QTest::mouseClick(toggle, Qt::LeftButton);
  rig.settle();
  ASSERT_NE(onlyNamed<QAbstractButton>(sheet, "Wrap lines"), nullptr);
  EXPECT_FALSE(sheet->panel()->view()->state().wrapLines);
  QTest::mouseClick(sheet->findChild<QPushButton*>("changesClose"), Qt::LeftButton);
  rig.settle();
  EXPECT_EQ(rig.card->sheet(), nullptr);

  // The next opening scrolls sideways still; a sent comment closes it.
  QTest::mouseClick(onlyNamed<QAbstractButton>(rig.card.get(), "View changes"), Qt::LeftButton);
  rig.settle();
  sheet = rig.card->sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(onlyNamed<QAbstractButton>(sheet, "Wrap lines"), nullptr);
  const auto adds =
      rig.card->sheet()->panel()->view()->findChildren<QAbstractButton*>("diffAddComment");
  ASSERT_FALSE(adds.empty());
  QTest::mouseClick(adds.front(), Qt::LeftButton);
  rig.settle();
  ASSERT_NE(sheet->panel()->commentEditor(), nullptr);
  QTest::keyClicks(sheet->panel()->commentEditor()->findChild<QPlainTextEdit*>("commentText"),
                   "one more line");
  rig.settle();
  rig.button->viewer()->addComment(*rig.button->viewer()->annotationDraft());
  rig.settle();
  QTest::mouseClick(sheet->panel()->findChild<QPushButton*>("diffReviewSend"), Qt::LeftButton);
  rig.settle();
  EXPECT_EQ(rig.client->sent.size(), 1u);
  EXPECT_EQ(rig.card->sheet(), nullptr);
  EXPECT_FALSE(rig.button->state().opened);
}

TEST_F(ChatReviewWidgetTest, ThePatchPageLoadsWhileShownAndShowsWhatItHas) {
  ManualEventLoop loop;
  auto client = scopedClient();
  auto page = GitPatchPage::create(
      loop, client, *client->scope,
      GitOperationRequest{.action = GitOperationRequest::Action::diff, .path = "src/a.c"}, "a.c");
  const auto post = [&](std::function<void(GitPatchPage&)> action) {
    loop.post([page, action = std::move(action)] { action(*page); });
  };
  GitPatchPageView view(GitPatchPageView::Actions{
      .appear = [&] { post([](GitPatchPage& p) { p.appear(); }); },
      .disappear = [&] { post([](GitPatchPage& p) { p.disappear(); }); },
      .toggleWrapLines = [&] { post([](GitPatchPage& p) { p.toggleWrapLines(); }); },
      .viewer = ChatDiffPanel::Actions::on([&](std::function<void(ChatDiffContent&)> action) {
        loop.post([page, action = std::move(action)] {
          if (page->viewer()) action(*page->viewer());
        });
      }),
  });
  const auto draw = [&] {
    std::optional<ChatDiffViewState> viewer;
    if (page->viewer()) viewer = page->viewer()->state();
    view.setState(page->state(), viewer);
  };
  page->onChange = draw;
  draw();
  const auto settle = [&] {
    loop.advance(Seconds(0));
    QApplication::processEvents();
  };
  view.resize(560, 480);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  settle();
  ASSERT_EQ(client->calls.size(), 1u);
  auto* stack = view.findChild<QStackedWidget*>();
  EXPECT_NE(stack->currentWidget()->findChild<QWidget*>("patchLoading"), nullptr);
  EXPECT_TRUE(named(&view, "Scroll horizontally").empty());

  client->answer(0, GitOperationResult{.diff = reviewedPatch});
  settle();
  EXPECT_EQ(stack->currentWidget(), view.panel());
  auto* toggle = onlyNamed<QAbstractButton>(&view, "Scroll horizontally");
  ASSERT_NE(toggle, nullptr);
  EXPECT_NE(onlyNamed<QAbstractButton>(&view, "Add comment on line 9"), nullptr);

  loop.advance(GitPatchPage::pollInterval);
  settle();
  ASSERT_EQ(client->calls.size(), 2u);
  client->fail(1, "Open Git again.");
  settle();
  EXPECT_EQ(stack->currentWidget()->objectName(), "patchFailure");
  EXPECT_EQ(labelText(&view, "patchFailureText"), "Open Git again.");

  view.hide();
  settle();
  loop.advance(GitPatchPage::pollInterval * 3);
  settle();
  EXPECT_EQ(client->calls.size(), 2u);
}

}  // namespace
}  // namespace hx
