#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QTest>
#include <filesystem>
#include <map>
#include <sstream>
#include <optional>
#include <string>

#include "core/codec/json_codec.h"
#include "host/app/qt/widget_report.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

// The report is off unless the environment names a file in a folder that
// only this user may write to: no other user can make the program write
// where they choose.
TEST(WidgetReportTest, OnlyAFileInAPrivateFolderOfThisUserTurnsTheReportOn) {
  test::TempFolder home;
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    fs::perms folderMode;
    bool on;
  };
  const std::string file = (home.path() / "report" / "widgets.txt").string();
  const Case cases[] = {
      {"unset", std::nullopt, fs::perms(0700), false},
      {"empty", "", fs::perms(0700), false},
      {"a relative path", "report/widgets.txt", fs::perms(0700), false},
      {"a folder others may write to", file, fs::perms(0777), false},
      {"a folder its group may write to", file, fs::perms(0770), false},
      {"a private folder", file, fs::perms(0700), true},
  };
  for (const auto& c : cases) {
    fs::create_directories(home.path() / "report");
    fs::permissions(home.path() / "report", c.folderMode);
    if (c.variable)
      ::setenv("HX_WIDGET_REPORT", c.variable->c_str(), 1);
    else
      ::unsetenv("HX_WIDGET_REPORT");
    EXPECT_EQ(WidgetReport::fromEnvironment() != nullptr, c.on) << c.what;
  }
  ::unsetenv("HX_WIDGET_REPORT");
}

// What a shown window reports: its named widgets with their places on the
// screen, a check box's state, and nothing of a hidden widget.
TEST(WidgetReportTest, NamesTheShownWidgetsWithTheirPlaces) {
  if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
  QWidget window;
  window.setObjectName("window");
  window.setWindowTitle("Title");
  auto* box = new QCheckBox("Switch", &window);
  box->setObjectName("switch");
  box->setChecked(true);
  box->move(10, 20);
  auto* hidden = new QCheckBox("Hidden", &window);
  hidden->setObjectName("hidden");
  hidden->hide();
  window.resize(200, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  const std::string report = WidgetReport::describe();
  std::map<std::string, Json> byPath;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const Json entry = parseJson(line);
    byPath[entry.at("path").get<std::string>()] = entry;
  }
  ASSERT_TRUE(byPath.count("window")) << report;
  EXPECT_EQ(byPath["window"].value("title", ""), "Title");
  ASSERT_TRUE(byPath.count("window/switch")) << report;
  const QPoint at = box->mapToGlobal(QPoint(0, 0));
  const Json& shown = byPath["window/switch"];
  EXPECT_EQ(shown.value("x", -1), at.x());
  EXPECT_EQ(shown.value("y", -1), at.y());
  EXPECT_EQ(shown.value("width", -1), box->width());
  EXPECT_EQ(shown.value("text", ""), "Switch");
  EXPECT_EQ(shown.value("checked", false), true);
  EXPECT_FALSE(byPath.count("window/hidden")) << report;
}

}  // namespace
}  // namespace hx
