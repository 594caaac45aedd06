// The queue strip and the goal banner on a private Xvfb: their buttons by
// accessible name, the rows' identity across a removal, and pictures in
// <build>/screenshots/remote-views/.

#include "remote/chatviews/qt/chat_queue_strip_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <string>
#include <vector>

#include "remote/chatviews/qt/chat_thread_goal_banner_widget.h"
#include "remote/chatviews/qt/elided_label.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"

namespace hx {
namespace {

std::vector<QToolButton*> stripButtons(QWidget* root, const QString& name) {
  std::vector<QToolButton*> found;
  for (auto* button : root->findChildren<QToolButton*>()) {
    if (button->isVisibleTo(root) && button->accessibleName() == name) found.push_back(button);
  }
  return found;
}

class ChatQueueStripWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
  }
};

TEST_F(ChatQueueStripWidgetTest, RowsMoveUpAndGoAwayByTheirItem) {
  std::vector<ChatQueuedSubmissionItem> items = {
      {.id = "a", .text = "Run the tests"},
      {.id = "b", .text = "Then fix what fails"},
      {.id = "c",
       .text = "And a very long last message that cannot fit on one line of a narrow strip at all, "
               "so it is cut"}};
  std::vector<std::size_t> moved;
  std::vector<std::string> removed;
  ChatQueueStripWidget strip;
  // The strip shows itself once it has rows, at the width its rows ask for
  // unless one is set: a window first mapped wider and resized later can have
  // a late notice of its first size undo the resize on a loaded X server.
  strip.setFixedWidth(360);
  EXPECT_FALSE(strip.isVisibleTo(nullptr));
  const auto fields = [&] {
    return ChatQueueStripView{
        .items = items,
        .onDeleteItem = [&](const ChatQueuedSubmissionItem& item) { removed.push_back(item.id); },
        .onMoveUp = [&](std::size_t index) { moved.push_back(index); }};
  };
  strip.setFields(fields());
  strip.resize(360, strip.sizeHint().height());
  strip.show();
  QApplication::processEvents();

  const auto moveUps = stripButtons(&strip, "Move queued message up");
  ASSERT_EQ(moveUps.size(), 2u) << "every row but the first";
  ASSERT_EQ(stripButtons(&strip, "Remove queued message").size(), 3u);
  QTest::mouseClick(moveUps[1], Qt::LeftButton);
  EXPECT_EQ(moved, (std::vector<std::size_t>{2}));
  // No metaobject of its own: found by name.
  const auto* longText =
      static_cast<ElidedLabel*>(strip.row("c")->findChild<QWidget*>("queuedText"));
  ASSERT_NE(longText, nullptr);
  EXPECT_TRUE(longText->shownText().endsWith(QChar(0x2026))) << longText->shownText().toStdString();
  strip.grab().save(test::screenshotPath("queue-strip.png"));

  QTest::mouseClick(stripButtons(&strip, "Remove queued message")[0], Qt::LeftButton);
  EXPECT_EQ(removed, (std::vector<std::string>{"a"}));
  const QPointer<QWidget> second = strip.row("b");
  items.erase(items.begin());
  strip.setFields(fields());
  QApplication::processEvents();
  EXPECT_EQ(strip.row("b"), second.data()) << "the row keeps its widget";
  EXPECT_EQ(strip.row("a"), nullptr);
  EXPECT_EQ(stripButtons(&strip, "Move queued message up").size(), 1u);
  EXPECT_FALSE(stripButtons(second, "Move queued message up").size()) << "the new first row";

  items.clear();
  strip.setFields(fields());
  EXPECT_FALSE(strip.isVisible());
}

TEST_F(ChatQueueStripWidgetTest, TheBannerShowsItsBadgeAndGoalWithTheirButtons) {
  int exited = 0;
  int cleared = 0;
  ChatThreadGoalBannerWidget banner;
  banner.resize(420, 30);
  banner.show();
  banner.setFields({.goalText = "Ship the release",
                    .goalStatus = "active",
                    .isPlanMode = true,
                    .onClearGoal = [&] { ++cleared; },
                    .onExitPlan = [&] { ++exited; }});
  QApplication::processEvents();
  auto* badge = banner.findChild<QWidget*>("planModeBadge");
  ASSERT_NE(badge, nullptr);
  EXPECT_TRUE(badge->isVisible());
  QToolButton* exitPlan = nullptr;
  for (auto* button : banner.findChildren<QToolButton*>()) {
    if (button->text() == "Exit plan") exitPlan = button;
  }
  ASSERT_NE(exitPlan, nullptr);
  QTest::mouseClick(exitPlan, Qt::LeftButton);
  QTest::mouseClick(banner.findChild<QToolButton*>("clearGoal"), Qt::LeftButton);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(cleared, 1);
  banner.grab().save(test::screenshotPath("goal-banner.png"));

  banner.setFields({.goalText = "Ship the release", .goalStatus = "", .isPlanMode = true});
  QApplication::processEvents();
  EXPECT_TRUE(badge->isVisible());
  EXPECT_FALSE(exitPlan->isVisible());
  EXPECT_FALSE(banner.findChild<QToolButton*>("clearGoal")->isVisible());
  EXPECT_FALSE(banner.findChild<QLabel*>("goalStatus")->isVisible())
      << "an empty status shows nothing";

  banner.setFields({});
  QApplication::processEvents();
  for (auto* child : banner.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    EXPECT_FALSE(child->isVisible()) << child->objectName().toStdString();
  }
}

}  // namespace
}  // namespace hx
