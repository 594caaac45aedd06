// The history's scroll view, header and toast on a private Xvfb, their
// view-models on a manual loop with the client played by hand: the scrolls
// the controller answers with, carried out on real rows. Pictures land in
// <build>/screenshots/remote-views/.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "remote/chatviews/chat_history_header.h"
#include "remote/chatviews/chat_history_scroll.h"
#include "remote/chatviews/chat_toast_modifier.h"
#include "remote/chatviews/qt/chat_history_header_widget.h"
#include "remote/chatviews/qt/chat_history_scroll_area.h"
#include "remote/chatviews/qt/chat_toast_overlay.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

ChatLine historyLine(const std::string& text) {
  return {.id = Uuid::random(), .role = "assistant", .text = text};
}

// A room's lines as the chat window lists them: a row per line named by its
// id, then the bottom anchor.
class HistoryRig {
 public:
  HistoryRig() {
    client->selectedRoom = Uuid::random();
    for (int i = 0; i < 30; ++i)
      client->shownLines.push_back(historyLine("Line " + std::to_string(i)));
    // The list rebuilds before the controller hears of a change, as the
    // window's list observes the client first.
    listing = client->observe([this] { rebuild(); });
    scroll = std::make_unique<ChatHistoryScroll>(
        loop, ChatHistoryScroll::Fields{.chat = client, .bottomAnchor = "bottom"});
    area = std::make_unique<ChatHistoryScrollArea>(
        ChatHistoryScrollArea::Actions::on([this](std::function<void(ChatHistoryScroll&)> action) {
          loop.post([this, action = std::move(action)] { action(*scroll); });
        }));
    scroll->onScroll = [this](const ChatHistoryScroll::ScrollTarget& target) {
      area->scrollTo(target);
    };
    auto* content = new QWidget;
    rows = new QVBoxLayout(content);
    rows->setContentsMargins(12, 8, 12, 0);
    rows->setSpacing(0);
    area->setWidget(content);
    rebuild();
    area->resize(360, 400);
    area->show();
    settle();
  }

  // Rows keep their widget while their line stays, as a list does.
  void rebuild() {
    while (QLayoutItem* item = rows->takeAt(0)) delete item;
    std::map<Uuid, QLabel*> kept;
    for (const ChatLine& line : client->shownLines) {
      QLabel* row = nullptr;
      if (const auto found = shown.find(line.id); found != shown.end()) {
        row = found->second;
        shown.erase(found);
      } else {
        row = new QLabel;
        row->setObjectName(QString::fromStdString(ChatHistoryScroll::rowID(line.id)));
        row->setWordWrap(true);
        row->setMinimumHeight(48);
        row->setAlignment(Qt::AlignTop | Qt::AlignLeft);
      }
      row->setText(QString::fromStdString(line.text));
      rows->addWidget(row);
      kept.emplace(line.id, row);
    }
    for (const auto& [id, gone] : shown) delete gone;
    shown = std::move(kept);
    if (!anchor) {
      anchor = new QWidget;
      anchor->setObjectName("bottom");
      anchor->setFixedHeight(1);
    }
    rows->addWidget(anchor);
  }

  void settle() {
    for (int round = 0; round < 5; ++round) {
      QApplication::processEvents();
      loop.runUntilIdle();
    }
  }
  // The person holds the scroll bar and moves it through `values`.
  void drag(std::vector<int> values) {
    QScrollBar* bar = area->verticalScrollBar();
    bar->setSliderDown(true);
    settle();
    for (int value : values) {
      bar->setValue(value);
      settle();
    }
    bar->setSliderDown(false);
    settle();
  }
  int value() const { return area->verticalScrollBar()->value(); }
  int bottomValue() const { return area->verticalScrollBar()->maximum(); }
  // Where the row of `line` starts, in the visible area.
  int rowTop(const Uuid& line) const {
    const auto* row =
        area->widget()->findChild<QWidget*>(QString::fromStdString(ChatHistoryScroll::rowID(line)));
    return row ? row->mapTo(area->widget(), QPoint(0, 0)).y() - value() : -1;
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::shared_ptr<void> listing;
  std::unique_ptr<ChatHistoryScroll> scroll;
  std::unique_ptr<ChatHistoryScrollArea> area;
  QVBoxLayout* rows = nullptr;
  std::map<Uuid, QLabel*> shown;
  QWidget* anchor = nullptr;
};

class ChatHistoryWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
  }
};

TEST_F(ChatHistoryWidgetTest, OlderLinesPutInFrontNearTheTopKeepTheOldFirstLineAtTheTop) {
  HistoryRig rig;
  EXPECT_EQ(rig.client->historyViews, std::set<Uuid>{rig.scroll->viewID()});
  ASSERT_GT(rig.bottomValue(), 0);
  EXPECT_EQ(rig.value(), rig.bottomValue()) << "shown at the bottom";

  rig.client->olderHistory = true;
  rig.drag({600, 200, 30, 0});
  ASSERT_EQ(rig.client->olderLoads, 1);
  ASSERT_TRUE(rig.scroll->nearTop());
  const Uuid oldFirst = rig.client->shownLines.front().id;
  std::vector<ChatLine> older;
  for (int i = 0; i < 20; ++i) older.push_back(historyLine("Older line " + std::to_string(i)));
  rig.client->shownLines.insert(rig.client->shownLines.begin(), older.begin(), older.end());
  rig.client->anchorID = oldFirst;
  rig.client->announce();
  rig.settle();
  EXPECT_EQ(rig.rowTop(oldFirst), 0) << "the old first line is at the top";
  EXPECT_GT(rig.value(), 0);
  rig.area->grab().save(test::screenshotPath("history-older-prepended.png"));
}

TEST_F(ChatHistoryWidgetTest, AStreamedLastLineKeepsTheBottomOnlyWhileTheTailIsFollowed) {
  HistoryRig rig;
  ChatLine& last = rig.client->shownLines.back();
  const auto stream = [&](const std::string& more) {
    for (int i = 0; i < 6; ++i) last.text += " " + more;
    rig.client->announce();
    rig.settle();
  };
  const int before = rig.bottomValue();
  stream("streamed words that wrap onto further lines of the row");
  EXPECT_GT(rig.bottomValue(), before);
  EXPECT_EQ(rig.value(), rig.bottomValue()) << "following the tail";
  rig.area->grab().save(test::screenshotPath("history-streaming-followed.png"));

  rig.drag({rig.value() - 300});
  EXPECT_FALSE(rig.scroll->followingTail());
  const int left = rig.value();
  stream("more words after the person scrolled up");
  EXPECT_EQ(rig.value(), left) << "stays where the person left it";
  rig.area->grab().save(test::screenshotPath("history-streaming-scrolled-up.png"));

  ++rig.client->entryToken;
  rig.client->announce();
  rig.settle();
  EXPECT_EQ(rig.value(), rig.bottomValue()) << "entering the room again";

  rig.area->hide();
  rig.settle();
  EXPECT_TRUE(rig.client->historyViews.empty());
}

TEST_F(ChatHistoryWidgetTest, TheHeaderOffersLoadOlderWithARoomThatHasMore) {
  ManualEventLoop loop;
  auto client = std::make_shared<test::FakeChatViewClient>();
  ChatHistoryHeader header(client);
  ChatHistoryHeaderWidget widget([&] { loop.post([&] { header.loadOlder(); }); });
  header.onChange = [&] { widget.setShowsLoadOlder(header.showsLoadOlder()); };
  widget.show();
  client->olderHistory = true;
  client->announce();
  EXPECT_FALSE(widget.isVisible()) << "no room";
  client->selectedRoom = Uuid::random();
  client->announce();
  ASSERT_TRUE(widget.isVisible());
  EXPECT_EQ(widget.button()->text(), "Load older");
  QTest::mouseClick(widget.button(), Qt::LeftButton);
  loop.runUntilIdle();
  EXPECT_EQ(client->olderLoads, 1);
}

TEST_F(ChatHistoryWidgetTest, TheToastSitsAtTheTopAndGoesAtATapOrAfterItsTime) {
  ManualEventLoop loop;
  auto client = std::make_shared<test::FakeChatViewClient>();
  ChatToastModifier toast(loop, client);
  QWidget screen;
  screen.resize(400, 240);
  ChatToastOverlay overlay(&screen, [&] { loop.post([&] { toast.tap(); }); });
  toast.onChange = [&] { overlay.setMessage(toast.message()); };
  screen.show();
  const auto settle = [&] {
    QApplication::processEvents();
    loop.runUntilIdle();
  };

  client->setToast("Saved · GPT-5 · High");
  settle();
  ASSERT_TRUE(overlay.isVisible());
  EXPECT_EQ(overlay.text(), "Saved · GPT-5 · High");
  EXPECT_EQ(overlay.y(), 12);
  EXPECT_NEAR(overlay.geometry().center().x(), screen.width() / 2, 1);
  screen.grab().save(test::screenshotPath("toast.png"));
  QTest::mouseClick(&overlay, Qt::LeftButton);
  settle();
  EXPECT_FALSE(overlay.isVisible());
  EXPECT_EQ(client->toastText, std::nullopt);

  client->setToast("Updated");
  settle();
  loop.advance(Seconds(2.5));
  settle();
  EXPECT_FALSE(overlay.isVisible());
}

}  // namespace
}  // namespace hx
