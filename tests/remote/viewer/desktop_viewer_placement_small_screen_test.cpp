// Where the viewer's window opens, on a private Xvfb with a small screen
// (1024 x 640) in this process: a computer's window reopens where it was left
// while it lies wholly on the screen, and otherwise centred there, shrunk to
// fit, never partly off the edge.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <memory>
#include <string>

#include "remote/viewer/qt/desktop_viewer_window.h"
#include "remote/viewer/qt/viewer_window_placement.h"
#include "tests/support/qt/pinned_mesa_driver.h"
#include "tests/support/qt/qt_on_xvfb.h"

namespace hx {
namespace {

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 640;
[[maybe_unused]] const bool smallScreen = test::useQtScreen(kScreenWidth, kScreenHeight);

class DesktopViewerPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
  }

  // A viewer window of `computer`, shown.
  std::unique_ptr<DesktopViewerWindow> open(const std::string& computer) {
    auto window = std::make_unique<DesktopViewerWindow>(computer);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
  }
  // The window left at `where` and closed by the person.
  void leave(std::unique_ptr<DesktopViewerWindow> window, const QRect& where) {
    window->setGeometry(where);
    QTest::qWait(50);
    EXPECT_TRUE(window->close());
  }
  static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

TEST_F(DesktopViewerPlacementTest, ANewWindowOpensCentredOnTheScreen) {
  ASSERT_EQ(available().size(), QSize(kScreenWidth, kScreenHeight));
  const auto window = open("Studio");
  EXPECT_EQ(window->size(), QSize(DesktopViewerWindow::kPreferredWidth, DesktopViewerWindow::kPreferredHeight));
  EXPECT_TRUE(available().contains(window->frameGeometry())) << window->frameGeometry().x();
  EXPECT_EQ(window->frameGeometry().center(), available().center());
}

TEST_F(DesktopViewerPlacementTest, AReopenedWindowComesBackWhereItWasLeftOnlyWhileThatFits) {
  struct Case {
    const char* what;
    QRect left;
    QRect reopened;
  };
  const Case cases[] = {
      {"left wholly on the screen", {40, 30, 500, 320}, {40, 30, 500, 320}},
      {"dragged partly off the right edge", {700, 20, 960, 600}, {32, 20, 960, 600}},
      {"dragged partly off the bottom", {10, 300, 500, 400}, {262, 120, 500, 400}},
      {"made larger than the screen", {0, 0, 1400, 900}, {0, 0, kScreenWidth, kScreenHeight}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string computer = std::string("Studio, ") + c.what;
    leave(open(computer), c.left);
    const auto again = open(computer);
    EXPECT_EQ(again->geometry(), c.reopened);
    EXPECT_TRUE(available().contains(again->frameGeometry()));
  }
}

TEST_F(DesktopViewerPlacementTest, EachComputerKeepsItsOwnPlace) {
  leave(open("Laptop"), {20, 20, 400, 300});
  const auto other = open("Desktop");
  EXPECT_EQ(other->frameGeometry().center(), available().center());
}

// The rule itself, with a frame drawn around the window (which Xvfb without
// a window manager never draws): the frame is what must fit.
TEST(ViewerWindowPlacement, TheFrameIsWhatMustFitTheFreeArea) {
  const QRect available(0, 30, 800, 570);  // a panel along the top
  const ViewerWindowPlace framed{{100, 40, 410, 330}, {400, 300}};
  EXPECT_EQ(placeViewerWindow(framed, {960, 600}, available), framed);
  const ViewerWindowPlace under{{100, 0, 410, 330}, {400, 300}};
  EXPECT_EQ(placeViewerWindow(under, {960, 600}, available), (ViewerWindowPlace{{195, 150, 410, 330}, {400, 300}}));
  const ViewerWindowPlace wide{{0, 30, 1000, 330}, {990, 300}};
  EXPECT_EQ(placeViewerWindow(wide, {960, 600}, available), (ViewerWindowPlace{{0, 150, 800, 330}, {790, 300}}));
  EXPECT_EQ(placeViewerWindow(std::nullopt, {960, 600}, available),
            (ViewerWindowPlace{{0, 30, 800, 570}, {800, 570}}));
}

}  // namespace
}  // namespace hx
