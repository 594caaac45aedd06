#include <gtest/gtest.h>

#include <QCursor>
#include <QFrame>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

#include "core/base/posix_file.h"
#include "host/app/qt/network_status_bar.h"
#include "host/app/qt/tailscale_guide.h"
#include "host/app/qt/tailscale_status_row.h"
#include "host/app/tailscale_actions.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

QPushButton* buttonTitled(QWidget& parent, const QString& title) {
  for (auto* button : parent.findChildren<QPushButton*>()) {
    if (button->text() == title) return button;
  }
  return nullptr;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NetworkWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
  }
};

TEST_F(NetworkWidgetsTest, ThreeBarsAreLitInTheAccentColourAndTheTallestIsDim) {
  NetworkStatusBar bar;
  NetworkStatusSnapshot snapshot;
  snapshot.quality = {.bars = 3, .title = "Good"};
  bar.setSnapshot(snapshot);
  bar.resize(bar.sizeHint());
  const QImage image = bar.grab().toImage();
  const QColor accent = bar.palette().color(QPalette::Highlight);
  // Bars are 3 px wide, 2 px apart from x = 2; their feet stand 4 px above
  // the bottom edge.
  const int foot = image.height() - 5;
  for (int n = 0; n < 4; ++n) {
    const QColor pixel = image.pixelColor(2 + n * 5 + 1, foot);
    if (n < 3) {
      EXPECT_EQ(pixel.rgb(), accent.rgb()) << "bar " << n + 1;
    } else {
      EXPECT_NE(pixel.rgb(), accent.rgb()) << "bar 4";
      EXPECT_GT(pixel.alpha(), 0) << "bar 4 is drawn, dim";
    }
  }
}

TEST_F(NetworkWidgetsTest, HoverOpensTheDetailsAndAClickClosesThem) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* bar = new NetworkStatusBar(&window);
  layout->addWidget(bar);
  layout->addStretch();
  window.resize(400, 200);
  window.move(0, 0);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QCursor::setPos(1500, 900);
  QTest::qWait(50);

  QCursor::setPos(bar->mapToGlobal(bar->rect().center()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->panel()->isVisible(); }, 5000));
  EXPECT_EQ(bar->panel()->size(), QSize(320, 440));
  // Resting there keeps it open.
  QTest::qWait(600);
  EXPECT_TRUE(bar->panel()->isVisible());

  QTest::mouseClick(bar, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->panel()->isVisible(); }, 5000));

  // Pointer away and back: open again; away from both: closed soon after.
  QCursor::setPos(1500, 900);
  QTest::qWait(100);
  QCursor::setPos(bar->mapToGlobal(bar->rect().center()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->panel()->isVisible(); }, 5000));
  QCursor::setPos(1500, 900);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->panel()->isVisible(); }, 5000));
}

TEST_F(NetworkWidgetsTest, ReturnClosesTheGuideWhichLooksAgainWhenShown) {
  int refreshes = 0;
  TailscaleGuide guide([&] { ++refreshes; });
  guide.setStatus({.isActive = true, .ipv6 = "fd7a:115c:a1e0::3", .interfaceName = "tailscale0"});
  guide.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&guide));
  EXPECT_EQ(guide.size(), QSize(480, 470));
  EXPECT_EQ(refreshes, 1);
  ASSERT_NE(buttonTitled(guide, "Check again"), nullptr);
  QTest::mouseClick(buttonTitled(guide, "Check again"), Qt::LeftButton);
  EXPECT_EQ(refreshes, 2);

  QTest::keyClick(&guide, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !guide.isVisible(); }, 5000));
  EXPECT_EQ(guide.result(), QDialog::Accepted);
}

TEST_F(NetworkWidgetsTest, GetTailscaleStartsTheListedAppElseTheDownloadPage) {
  test::TempFolder home;
  test::TempFolder system;
  test::TempFolder bin;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_DIRS", system.path().c_str(), 1);
  const std::string path = bin.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  int refreshes = 0;
  int guides = 0;
  TailscaleStatusRow row([&] { ++refreshes; }, [&] { ++guides; });
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  QPushButton* get = buttonTitled(row, "Get Tailscale");
  QPushButton* setup = buttonTitled(row, "Setup");
  ASSERT_NE(get, nullptr);
  ASSERT_NE(setup, nullptr);
  EXPECT_TRUE(setup->isVisible());
  QTest::mouseClick(setup, Qt::LeftButton);
  EXPECT_EQ(guides, 1);
  auto* refresh = row.findChild<QToolButton*>();
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->toolTip(), "Refresh");
  QTest::mouseClick(refresh, Qt::LeftButton);
  EXPECT_EQ(refreshes, 1);

  // Only the second listed application is installed, for this user.
  const fs::path marker = home.path() / "second-started";
  createFolders(home.path() / "applications", 0755);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tray\nExec=touch " + marker.string() + " %U\n";
  replaceFile(home.path() / "applications" / (std::string(TailscaleActions::applicationIDs[1]) + ".desktop"),
              bytesOf(entry), 0644);
  QTest::mouseClick(get, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(marker); }, 10000));

  // Without either, the download page goes to xdg-open.
  fs::remove(home.path() / "applications" / (std::string(TailscaleActions::applicationIDs[1]) + ".desktop"));
  const fs::path opened = bin.path() / "opened";
  const std::string script = "#!/bin/sh\necho \"$@\" > " + opened.string() + ".tmp && mv " + opened.string() +
                             ".tmp " + opened.string() + "\n";
  replaceFile(bin.path() / "xdg-open", bytesOf(script), 0755);
  QTest::mouseClick(get, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(opened); }, 10000));
  EXPECT_EQ(fileText(opened), std::string(TailscaleActions::downloadURL) + "\n");

  // Active: no buttons, the ready line instead.
  row.setStatus({.isActive = true, .ipv4 = "100.64.1.2", .interfaceName = "tailscale0"});
  EXPECT_FALSE(get->isVisible());
}

}  // namespace
}  // namespace hx
