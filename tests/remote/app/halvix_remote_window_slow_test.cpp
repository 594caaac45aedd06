// HalvixRemote as a person starts it on a private Xvfb (no window manager):
// where its window opens, what a second copy does, and a settings file it
// cannot read.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/shell_quote.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class HalvixRemoteWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (test::runCommand("command -v xwininfo").empty())
      GTEST_SKIP() << "xwininfo is not installed";
    xvfb_ = std::make_unique<test::XvfbDisplay>();
    environment_ = test::privateUserEnvironment(home_.path());
    environment_["DISPLAY"] = xvfb_->name();
  }

  // The mapped top-level windows of HalvixRemote: "520x360+1368+688" each.
  std::vector<std::string> windows() const {
    std::vector<std::string> found;
    std::istringstream tree(
        test::runCommand("DISPLAY=" + xvfb_->name() + " xwininfo -root -tree 2>/dev/null"));
    static const std::regex ours(
        R"(^     (0x[0-9a-f]+) "[^"]*": \("HalvixRemote" "Halvix Remote"\)  ([0-9]+x[0-9]+)\S*  (\+-?[0-9]+\+-?[0-9]+))");
    std::smatch m;
    for (std::string line; std::getline(tree, line);) {
      if (!std::regex_search(line, m, ours)) continue;
      const auto info = test::runCommand("DISPLAY=" + xvfb_->name() + " xwininfo -id " +
                                         m[1].str() + " 2>/dev/null");
      if (info.find("Map State: IsViewable") != std::string::npos)
        found.push_back(m[2].str() + m[3].str());
    }
    return found;
  }

  std::vector<std::string> waitForWindows(std::size_t count) const {
    std::vector<std::string> now;
    test::eventually([&] { return (now = windows()).size() >= count; });
    return now;
  }

  std::unique_ptr<test::RemoteProcess> start() {
    return std::make_unique<test::RemoteProcess>(environment_, log_,
                                                 test::RemoteProcess::Program::shipped);
  }

  // Runs another HalvixRemote to its end; what it printed on standard output.
  std::string runSecondCopy(int* status) const {
    std::string command = "env -i";
    for (const auto& [key, value] : environment_) command += " " + shellQuoted(key + "=" + value);
    return test::runCommand(
        command + " " + shellQuoted(HX_HALVIX_REMOTE_PROGRAM) + " 2>>" + shellQuoted(log_.string()),
        status);
  }

  fs::path settings() const { return home_ / "share/org.halvix.remote/user-defaults.json"; }

  test::TempFolder home_;
  fs::path log_ = home_ / "remote-stderr.txt";
  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::map<std::string, std::string> environment_;
};

TEST_F(HalvixRemoteWindowTest, OpensInTheBottomRightCornerAndASecondCopyBringsItForward) {
  auto remote = start();
  // Whole on the 1920×1080 screen, apart from the host's top left corner.
  EXPECT_EQ(waitForWindows(1), std::vector<std::string>{"520x360+1368+688"})
      << test::readFile(log_);

  int status = -1;
  EXPECT_EQ(runSecondCopy(&status),
            "Halvix Remote is already running: its window is now in front.\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_NE(test::readFile(log_).find("a second copy asked for the window"), std::string::npos)
      << test::readFile(log_);
  EXPECT_EQ(remote->wait(SIGTERM), 0);
}

TEST_F(HalvixRemoteWindowTest, ADamagedSettingsFileIsKeptAndNamedOnce) {
  fs::create_directories(settings().parent_path());
  std::ofstream(settings()) << "[\"HXServiceURL\"]";
  auto remote = start();
  const std::string kept = settings().string() + ".damaged";
  // The window and the notice over it.
  EXPECT_EQ(waitForWindows(2).size(), 2u);
  EXPECT_EQ(test::readFile(kept), "[\"HXServiceURL\"]");
  const std::string written = test::readFile(log_);
  EXPECT_NE(written.find(
                "Halvix Remote could not read its settings (the file does not hold a JSON object)"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("The file was kept as " + kept), std::string::npos) << written;
  EXPECT_EQ(remote->wait(SIGTERM), 0);
}

// Under a window manager (openbox, which frames each window), the two
// programs started together as scripts/run.sh starts them: both windows
// whole on the screen, neither over the other.
TEST_F(HalvixRemoteWindowTest, UnderAWindowManagerTheHostsAndTheDevicesWindowsOpenWholeAndApart) {
  if (test::runCommand("command -v openbox").empty()) GTEST_SKIP() << "openbox is not installed";
  const std::string display = "DISPLAY=" + xvfb_->name();
  const int manager = std::stoi(test::runCommand(display + " openbox >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(test::eventually([&] {
    return test::runCommand(display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
               .find("window id") != std::string::npos;
  }));
  test::HostProcess host(environment_, {}, home_ / "host-stderr.txt");
  auto remote = start();

  // The client area of each program's mapped window, on the screen.
  struct Area {
    long x, y, width, height;
  };
  std::map<std::string, Area> areas;
  static const std::regex client(
      R"re(^ +(0x[0-9a-f]+) "[^"]*": \("(HalvixHost|HalvixRemote)" "[^"]*"\)  ([0-9]+)x([0-9]+)\S*  \+(-?[0-9]+)\+(-?[0-9]+))re");
  test::eventually([&] {
    areas.clear();
    std::istringstream tree(test::runCommand(display + " xwininfo -root -tree 2>/dev/null"));
    std::smatch m;
    for (std::string line; std::getline(tree, line);) {
      if (!std::regex_search(line, m, client)) continue;
      if (test::runCommand(display + " xwininfo -id " + m[1].str() + " 2>/dev/null")
              .find("IsViewable") == std::string::npos)
        continue;
      areas[m[2]] = {std::stol(m[5]), std::stol(m[6]), std::stol(m[3]), std::stol(m[4])};
    }
    return areas.size() == 2;
  });
  ASSERT_EQ(areas.size(), 2u) << test::readFile(log_);
  for (const auto& [program, a] : areas) {
    SCOPED_TRACE(program);
    // A title bar above the client area fits too.
    EXPECT_GE(a.x, 0);
    EXPECT_GE(a.y, 16);
    EXPECT_LE(a.x + a.width, 1920);
    EXPECT_LE(a.y + a.height, 1080);
  }
  const Area& h = areas["HalvixHost"];
  const Area& r = areas["HalvixRemote"];
  EXPECT_FALSE(h.x < r.x + r.width && r.x < h.x + h.width && h.y < r.y + r.height &&
               r.y < h.y + h.height)
      << "host " << h.x << "," << h.y << " device " << r.x << "," << r.y;

  EXPECT_EQ(remote->wait(SIGTERM), 0);
  EXPECT_EQ(host.wait(SIGTERM), 0);
  kill(manager, SIGTERM);
}

}  // namespace
}  // namespace hx
