#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "remote/gitviews/qt/chat_diff_view.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

// One file whose hunk holds `lines`, each "+text", "-text" or " text".
std::string onePatch(const std::string& path, const std::vector<std::string>& lines) {
  int added = 0;
  int removed = 0;
  for (const auto& line : lines) {
    added += line[0] != '-' ? 1 : 0;
    removed += line[0] != '+' ? 1 : 0;
  }
  std::string text =
      "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path + "\n";
  text += "@@ -1," + std::to_string(removed) + " +1," + std::to_string(added) + " @@\n";
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The viewer as a container holds it: the view-model on a loop this thread
// runs, the widget drawing each state it publishes and posting actions back.
class DiffViewerRig {
 public:
  explicit DiffViewerRig(std::string patch, bool wrap = true) {
    client->scope = ChatWorkspaceScope{"host", "project", Uuid::random()};
    content = ChatDiffContent::create(
        loop, {.patch = std::move(patch), .wrapLines = wrap, .chat = client});
    view = std::make_unique<ChatDiffView>(ChatDiffView::Actions{
        .toggleSection =
            [this](std::int64_t id) { post([id](ChatDiffContent& c) { c.toggleSection(id); }); },
        .loadFullDiff =
            [this](const std::string& path) {
              post([path](ChatDiffContent& c) { c.loadFullDiff(path); });
            },
        .loadSource =
            [this](const std::string& path) {
              post([path](ChatDiffContent& c) { c.loadSource(path); });
            },
        .rowTapped = {},
    });
    content->onChange = [this] { view->setState(content->state()); };
    view->setState(content->state());
    view->resize(520, 600);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  void post(std::function<void(ChatDiffContent&)> action) {
    loop.post([this, action = std::move(action)] { action(*content); });
  }
  void settle() {
    loop.advance(Seconds(0));
    QApplication::processEvents();
  }
  QImage picture() {
    QApplication::processEvents();
    return view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  std::vector<QWidget*> visible(const char* name) {
    std::vector<QWidget*> result;
    for (QWidget* widget : view->findChildren<QWidget*>(name)) {
      if (widget->isVisible()) result.push_back(widget);
    }
    return result;
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::shared_ptr<ChatDiffContent> content;
  std::unique_ptr<ChatDiffView> view;
};

bool reddish(QColor c) { return c.red() > c.green() + 8; }
bool greenish(QColor c) { return c.green() > c.red() + 8; }

class ChatDiffViewWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
  }
  // Down the gutter's left edge, where no number reaches.
  static constexpr int gutterX = 12 + 3;
};

TEST_F(ChatDiffViewWidgetTest, LongLinesWrapOrScrollSidewaysAndEmptyLinesKeepOneLine) {
  const std::string longLine = "-" + std::string(300, 'w');
  for (bool wrap : {true, false}) {
    DiffViewerRig rig(onePatch("a.c", {longLine, "-", "+x", " end"}), wrap);
    const QImage image = rig.picture();
    image.save(test::screenshotPath(wrap ? "diff-wrapping.png" : "diff-single-line.png"));
    const auto red = test::runsDown(image, gutterX, reddish);
    const auto green = test::runsDown(image, gutterX, greenish);
    ASSERT_EQ(green.size(), 1u) << wrap;
    ASSERT_EQ(red.size(), 1u) << wrap;
    const int oneLine = green[0].second;
    // The long row and the empty row are red and one under the other.
    const int longAndEmpty = red[0].second;
    if (wrap) {
      EXPECT_GT(longAndEmpty, 4 * oneLine);
      EXPECT_TRUE(rig.visible("diffCardScroll").empty());
    } else {
      EXPECT_NEAR(longAndEmpty, 2 * oneLine, 2);
      const auto bars = rig.visible("diffCardScroll");
      ASSERT_EQ(bars.size(), 1u);
      auto* bar = static_cast<QScrollBar*>(bars[0]);
      EXPECT_GT(bar->maximum(), 1000);
      // Sideways the card moves alone: its gutter leaves the left edge.
      bar->setValue(bar->maximum());
      const QImage moved = rig.picture();
      EXPECT_TRUE(test::runsDown(moved, gutterX, greenish).size() == 1u);
      EXPECT_NE(moved.pixelColor(gutterX, green[0].first + 1),
                image.pixelColor(gutterX, green[0].first + 1));
    }
  }
  // An empty line alone keeps one line's height.
  DiffViewerRig rig(onePatch("b.c", {"-", "+x", " end"}));
  const QImage image = rig.picture();
  const auto red = test::runsDown(image, gutterX, reddish);
  const auto green = test::runsDown(image, gutterX, greenish);
  ASSERT_EQ(red.size(), 1u);
  ASSERT_EQ(green.size(), 1u);
  EXPECT_EQ(red[0].second, green[0].second);
}

TEST_F(ChatDiffViewWidgetTest, SidewaysRangeFollowsTheDrawnWidthOfTabsAndWideCharacters) {
  // Each row is 320 columns wide as drawn, whatever its bytes.
  const auto rangeFor = [](const std::string& row) {
    DiffViewerRig rig(onePatch("a.c", {"-" + row, " end"}), false);
    rig.picture();
    const auto bars = rig.visible("diffCardScroll");
    return bars.size() == 1 ? static_cast<QScrollBar*>(bars[0])->maximum() : -1;
  };
  std::string accented;
  for (int i = 0; i < 320; ++i) accented += "\u00E9";
  const int plain = rangeFor(std::string(320, 'w'));
  ASSERT_GT(plain, 1000);
  EXPECT_NEAR(rangeFor(std::string(39, '\t') + std::string(8, 'w')), plain, 12);
  EXPECT_NEAR(rangeFor(accented), plain, 12);
}

TEST_F(ChatDiffViewWidgetTest, RowBackgroundsByKindAndScheme) {
  struct Case {
    ColorScheme scheme;
    ViewColor added;
    ViewColor removed;
  };
  for (const Case& c :
       {Case{ColorScheme::light, chatGitGreen.withOpacity(0.1), chatGitRed.withOpacity(0.09)},
        Case{ColorScheme::dark, chatGitGreen.withOpacity(0.17), chatGitRed.withOpacity(0.17)}}) {
    ViewStyle::apply(c.scheme);
    DiffViewerRig rig(onePatch("a.c", {"-d", "+a"}));
    const QImage image = rig.picture();
    image.save(
        test::screenshotPath(c.scheme == ColorScheme::dark ? "diff-dark.png" : "diff-light.png"));
    const QColor card = ViewStyle::color(ColorRole::controlBackground, c.scheme);
    const int rightX = image.width() - rig.view->verticalScrollBar()->width() - 12 - 20;
    // Rows found by the gutter's tint; their colour read right of the text.
    const auto red =
        test::runsDown(image, gutterX, [&](QColor p) { return p.red() > p.green() + 3; });
    const auto green =
        test::runsDown(image, gutterX, [&](QColor p) { return p.green() > p.red() + 3; });
    ASSERT_FALSE(red.empty());
    ASSERT_FALSE(green.empty());
    const QColor removed = image.pixelColor(rightX, red[0].first + red[0].second / 2);
    const QColor added = image.pixelColor(rightX, green[0].first + green[0].second / 2);
    EXPECT_TRUE(test::near(added, test::over(c.added, card))) << test::describe(added);
    EXPECT_TRUE(test::near(removed, test::over(c.removed, card))) << test::describe(removed);
  }
}

TEST_F(ChatDiffViewWidgetTest, AThousandSectionsHoldABoundedNumberOfWidgets) {
  std::string patch;
  for (int i = 0; i < 1000; ++i)
    patch += onePatch("dir/file" + std::to_string(i) + ".c", {"-a", "+b", "+c"});
  DiffViewerRig rig(patch);
  const auto count = [&] { return rig.view->findChildren<QWidget*>().size(); };
  EXPECT_LT(count(), 120);
  QScrollBar* bar = rig.view->verticalScrollBar();
  bar->setValue(bar->maximum() / 2);
  QApplication::processEvents();
  EXPECT_LT(count(), 120);
  const auto headers = rig.visible("diffCardHeader");
  ASSERT_FALSE(headers.empty());
  // Mid-list cards are collapsed (only the first six start open).
  EXPECT_TRUE(headers[0]->accessibleName().startsWith("dir/file"));
  EXPECT_NE(headers[0]->accessibleName(), "dir/file0.c");
}

TEST_F(ChatDiffViewWidgetTest, HeadersToggleAndFullShowsTheSpinnerUntilTheAnswer) {
  DiffViewerRig rig(onePatch("src/<b>x</b>.c", {"+a"}) + onePatch("second.c", {"+b"}));
  auto headers = rig.visible("diffCardHeader");
  ASSERT_EQ(headers.size(), 2u);
  // Text from the host is drawn as it is, never as markup.
  EXPECT_EQ(headers[0]->accessibleName(), "src/<b>x</b>.c");

  QTest::mouseClick(headers[0], Qt::LeftButton);
  rig.settle();
  EXPECT_FALSE(rig.content->isExpanded(0));

  auto fulls = rig.visible("diffFull");
  ASSERT_EQ(fulls.size(), 2u);
  QTest::mouseClick(fulls[0], Qt::LeftButton);
  rig.settle();
  ASSERT_EQ(rig.client->calls.size(), 1u);
  EXPECT_EQ(rig.client->calls[0].request.path, "src/<b>x</b>.c");
  EXPECT_EQ(rig.visible("diffLoading").size(), 1u);
  EXPECT_EQ(rig.visible("diffFull").size(), 1u);

  rig.client->answer(0, GitOperationResult{.diff = ""});
  rig.settle();
  EXPECT_TRUE(rig.visible("diffLoading").empty());
  auto* notice = rig.view->findChild<QLabel*>("diffNotice");
  ASSERT_TRUE(notice && notice->isVisible());
  EXPECT_EQ(notice->textFormat(), Qt::PlainText);
  EXPECT_EQ(notice->text(), "No more changes in src/<b>x</b>.c.");
}

TEST_F(ChatDiffViewWidgetTest, EmptyAndCutPatchesSaySo) {
  DiffViewerRig empty("");
  EXPECT_EQ(empty.visible("diffEmpty").size(), 1u);
  EXPECT_TRUE(empty.visible("diffCardHeader").empty());
  auto* title = empty.view->findChild<QLabel*>("diffEmptyTitle");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "No changes");

  DiffViewerRig cut(onePatch("a.c", {"+a"}) + "\n\u2026 showing the first 96 KiB \u2026");
  const auto footers = cut.visible("diffTruncation");
  ASSERT_EQ(footers.size(), 1u);
  EXPECT_EQ(static_cast<QLabel*>(footers[0])->text(),
            "Showing the first 96 KiB. Open a file for the full diff.");
}

TEST_F(ChatDiffViewWidgetTest, SelectedRowTextIsCopied) {
  DiffViewerRig rig(onePatch("a.c", {"-first line", "+second line"}));
  const QImage image = rig.picture();
  const auto red = test::runsDown(image, gutterX, reddish);
  const auto green = test::runsDown(image, gutterX, greenish);
  ASSERT_EQ(red.size(), 1u);
  ASSERT_EQ(green.size(), 1u);
  QWidget* surface = rig.view->viewport();
  const QPoint from(12 + 62 + 1 + 14 + 1, red[0].first + red[0].second / 2);
  const QPoint to(surface->width() - 40, green[0].first + green[0].second / 2);
  QTest::mousePress(surface, Qt::LeftButton, {}, from);
  QTest::mouseMove(surface, to);
  QTest::mouseRelease(surface, Qt::LeftButton, {}, to);
  EXPECT_EQ(rig.view->selectedText(), "first line\nsecond line");
  rig.view->setFocus();
  QTest::keyClick(rig.view.get(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "first line\nsecond line");
}

TEST_F(ChatDiffViewWidgetTest, EverySymbolDrawsFromTheIconTheme) {
  ViewStyle::apply(ColorScheme::light);
  const auto missing = SymbolIcon::missingFromTheme();
  std::string names;
  for (const auto& name : missing) names += name + " ";
  EXPECT_TRUE(missing.empty()) << "not in the installed icon theme: " << names;
  for (const std::string& symbol : SymbolIcon::names()) {
    const QImage picture = SymbolIcon::pixmap(symbol, 16, Qt::black).toImage();
    ASSERT_FALSE(picture.isNull()) << symbol;
    int inked = 0;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) inked += qAlpha(picture.pixel(x, y)) > 128 ? 1 : 0;
    }
    EXPECT_GT(inked, 4) << symbol;
  }
}

}  // namespace
}  // namespace hx
