// Remote unlock as a person sets it up in Halvix Host's own window: the real
// HalvixHost, installed where a package puts it (the road's private
// /usr/local) and running as the console user with its window on the road's
// Xvfb, worked with the pointer through the X server (xdotool at the places
// the program reports under HX_WIDGET_REPORT); the real root service, i3lock
// through the unlock PAM module, logind, systemd and polkit on the stand-in
// system bus; and a device, HalvixRemoteDriven, over the test relay.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/helper_signing.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/lockeduse/unlock_road.h"
#include "tests/support/remote/driven_device.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

using test::UnlockRoad;

const fs::path builtHost = HX_HALVIX_HOST_PROGRAM;
const fs::path xdotool = "/usr/bin/xdotool";

// Polls `done` every 100 ms for up to `seconds`.
bool within(int seconds, const std::function<bool()>& done) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The host's windows as the program reports them, and the person's pointer
// on them.
class Windows {
 public:
  Windows(fs::path report, std::string display) : report_(std::move(report)), display_(std::move(display)) {}

  // The shown widget whose path ends with `suffix` (or matches `pattern`),
  // once the report has one; throws after 60 s.
  Json find(const std::string& suffix) {
    return findMatching([&](const std::string& path) {
      return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    }, suffix);
  }
  Json findPattern(const std::regex& pattern, const std::string& what) {
    return findMatching([&](const std::string& path) { return std::regex_search(path, pattern); }, what);
  }
  // Whether a shown widget's path ends with `suffix` now.
  std::optional<Json> shown(const std::string& suffix) {
    for (const Json& entry : entries()) {
      const std::string path = entry.value("path", "");
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return entry;
    }
    return std::nullopt;
  }
  // Until the widget at `suffix` shows `text`; throws after 60 s with what
  // it showed.
  void waitForText(const std::string& suffix, const std::string& text) {
    std::string last;
    const bool showed = within(60, [&] {
      const auto entry = shown(suffix);
      last = entry ? entry->value("text", "") : "(not shown)";
      return last == text;
    });
    if (!showed)
      throw std::runtime_error(suffix + " showed \"" + last + "\", not \"" + text + "\"; the windows:\n" +
                               test::readFile(report_));
  }

  // A click in the middle of the widget, as the person's pointer makes it;
  // on a check box's box, as a check box takes no click right of its text.
  void click(const Json& widget) {
    const int height = widget.at("height").get<int>();
    const int x = widget.at("x").get<int>() + (widget.contains("checked") ? height / 2 : widget.at("width").get<int>() / 2);
    const int y = widget.at("y").get<int>() + height / 2;
    std::cerr << "click " << widget.value("path", "") << " at " << x << "," << y << std::endl;
    int status = 0;
    const std::string output =
        test::runCommand("DISPLAY=" + shellQuoted(display_) + " " + xdotool.string() + " mousemove --sync " +
                             std::to_string(x) + " " + std::to_string(y) + " click 1 2>&1",
                         &status);
    if (status != 0) throw std::runtime_error("xdotool failed: " + output);
  }
  void clickNamed(const std::string& suffix) { click(find(suffix)); }

 private:
  std::vector<Json> entries() const {
    std::vector<Json> found;
    std::istringstream lines(test::readFile(report_));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) found.push_back(parseJson(line));
    }
    return found;
  }
  Json findMatching(const std::function<bool(const std::string&)>& matches, const std::string& what) {
    std::optional<Json> found;
    within(60, [&] {
      if (!fs::exists(report_)) return false;
      for (const Json& entry : entries()) {
        if (matches(entry.value("path", "")) && entry.value("width", 0) > 0) {
          found = entry;
          return true;
        }
      }
      return false;
    });
    if (!found) throw std::runtime_error("the windows show no " + what + ":\n" + test::readFile(report_));
    return *found;
  }

  fs::path report_;
  std::string display_;
};

// The device's viewer of the computer, as the device's window shows it.
Json viewerOf(test::DrivenDevice& device, const std::string& hostID) {
  return device.request({{"op", "viewer"}, {"id", hostID}});
}

// Until the viewer's status is `status`; throws after 90 s with the last.
void waitForViewer(test::DrivenDevice& device, const std::string& hostID, const std::string& status) {
  std::string last;
  if (!within(90, [&] {
        last = viewerOf(device, hostID).value("status", "");
        return last == status;
      }))
    throw std::runtime_error("the viewer shows \"" + last + "\", not \"" + status + "\"");
}

void runTheRoad(const fs::path& cgroup) {
  const fs::path installedHost = lockeduse::HelperSigning::installedProgram(LockedUseService::hostIdentifier);
  UnlockRoad road(cgroup, {.hostProgram = installedHost});
  UnlockRoad::install(builtHost, installedHost);
  road.certifyOrThrow();

  // The console user's folders, as a session has them, with the relay as
  // the host's official service and configured address.
  const fs::path home = road.home();
  for (const char* folder : {"share/org.halvix.app", "config", "cache", "run", "report"}) road.userFolder(folder);
  fs::permissions(home / "run", fs::perms(0700));
  fs::permissions(home / "report", fs::perms(0700));
  std::ofstream(home / "share/org.halvix.app/user-defaults.json")
      << Json{{"HXServiceURL", road.relay.origin()}, {"gateway.address", road.relay.origin()}}.dump();
  ASSERT_EQ(chown((home / "share/org.halvix.app/user-defaults.json").c_str(), test::kConsoleUser,
                  test::kConsoleUser),
            0);
  auto env = test::privateUserEnvironment(home);
  env["DISPLAY"] = road.xvfb.name();
  env["QT_QPA_PLATFORM"] = "xcb";
  env["XDG_SESSION_ID"] = "c1";
  env["SSL_CERT_FILE"] = (home / "relay-ca.pem").string();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = road.bus().address();
  env["HX_WIDGET_REPORT"] = (home / "report/widgets.txt").string();
  // The leak checker cannot look into a process that changed its user.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  // The host and the person's screen locker run in one login session, as
  // on a desktop: unlock permits are bound to it.
  UnlockRoad::startConsoleSession();
  test::TempFolder logs;
  test::HostProcess host(env, {}, logs.path() / "host-stderr.txt", installedHost, /*terminal=*/true,
                         test::kConsoleUser);
  struct ShowLog {
    fs::path file;
    test::HostProcess& host;
    ~ShowLog() {
      if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0)
        std::cerr << "host log:\n" << test::readFile(file) << "\nhost console:\n" << host.printedText() << std::endl;
    }
  } showLog{logs.path() / "host-stderr.txt", host};
  host.waitForLine(std::regex("^status: Waiting for device$"));

  test::DrivenDevice device(test::DeviceSurroundings{.serviceOrigin = road.relay.origin(),
                                                     .serviceCA = road.relay.caFile(),
                                                     .systemBus = road.bus().address(),
                                                     .display = [&road] { return road.xvfb.name(); },
                                                     .host = [&host]() -> test::HostProcess& { return host; }});
  device.start();
  const std::string hostID = device.pairWithConsoleCode();

  // The person opens Settings from the main window, its "Remote unlock"
  // tab, and switches remote unlock on: the section says it is on.
  Windows windows(home / "report/widgets.txt", road.xvfb.name());
  windows.clickNamed("sidebar-settings");
  windows.clickNamed("host-settings/qt_tabwidget_tabbar/tab:Remote unlock");
  const Json off = windows.find("remote-unlock-switch");
  EXPECT_EQ(off.value("checked", true), false);
  EXPECT_EQ(off.value("enabled", false), true) << off.dump();
  windows.click(off);
  windows.waitForText("remote-unlock-reason", "On. Approved devices only.");
  EXPECT_EQ(windows.find("remote-unlock-switch").value("checked", false), true);
  // Switching on never turns on start at login by itself.
  EXPECT_FALSE(fs::exists(home / "config/autostart/org.halvix.app.host.desktop"));

  // The device views the unlocked computer: it registers its unlock key,
  // which the section lists with Approve; the person approves (polkit's
  // presence check passes at the stand-in).
  ASSERT_EQ(device.request({{"op", "view"}, {"id", hostID}}), (Json{{"ok", true}}));
  const Json approve = windows.findPattern(std::regex("remote-unlock-device-[^/]+/device-approve$"), "Approve");
  const std::string row = approve.at("path").get<std::string>().substr(
      0, approve.at("path").get<std::string>().size() - std::string("/device-approve").size());
  windows.click(approve);
  EXPECT_TRUE(within(60, [&] { return !windows.shown(row + "/device-approve"); })) << "Approve is still shown";
  EXPECT_TRUE(windows.shown(row + "/device-remove").has_value());

  // The person locks the screen with i3lock; the device finds the computer
  // locked, asks, and "Unlock and connect" unlocks it through i3lock's PAM
  // stack: the device views the desktop.
  auto firstLock = std::make_unique<test::UserSide>(
      std::vector<std::string>{"/usr/bin/i3lock", "-n"},
      std::vector<std::string>{"DISPLAY=" + road.xvfb.name(), "HOME=" + home.string(), "PATH=/usr/bin:/bin"},
      /*ownSession=*/false);
  ASSERT_TRUE(test::eventuallyWithin30s([&] { return road.lockerRuns(); })) << "i3lock did not start";
  ASSERT_EQ(device.request({{"op", "view"}, {"id", hostID}}), (Json{{"ok", true}}));
  ASSERT_TRUE(within(90, [&] { return viewerOf(device, hostID).value("unlockPrompt", false); }))
      << viewerOf(device, hostID).dump();
  ASSERT_EQ(device.request({{"op", "answerUnlock"}, {"id", hostID}, {"unlock", true}}), (Json{{"ok", true}}));
  ASSERT_TRUE(test::eventuallyWithin30s([&] { return !road.lockerRuns(); }))
      << "i3lock still runs; the section says " << windows.find("remote-unlock-reason").dump()
      << "; the viewer: " << viewerOf(device, hostID).dump();
  EXPECT_TRUE(within(90, [&] {
    return device.request({{"op", "frame"}, {"points", Json::array()}}).value("frames", 0) > 0;
  })) << "the device got no picture of the desktop";
  firstLock.reset();

  // "Lock computer" on the device ends the private session: the curtain
  // goes and i3lock is back. The person unlocks at the computer (i3lock
  // ends as after their password; this stack takes none).
  ASSERT_EQ(device.request({{"op", "lockComputer"}, {"id", hostID}}), (Json{{"ok", true}}));
  ASSERT_TRUE(within(60, [&] { return viewerOf(device, hostID).value("status", "") == "Computer locked"; }))
      << viewerOf(device, hostID).dump();
  ASSERT_TRUE(test::eventuallyWithin30s([&] { return road.lockerRuns(); })) << "i3lock did not come back";
  for (pid_t pid : road.locker().runningFor(test::kConsoleUser, road.xvfb.name())) kill(pid, SIGTERM);
  ASSERT_TRUE(test::eventuallyWithin30s([&] { return !road.lockerRuns(); }));

  // "Remove" takes the approval away: the section lists the device to
  // approve again, and the next unlock is refused with its text.
  windows.clickNamed(row + "/device-remove");
  EXPECT_TRUE(within(60, [&] {
    return windows.shown(row + "/device-approve").has_value() || !windows.shown(row + "/device-remove");
  })) << "the device is still approved: " << windows.find(row + "/device-status").dump();
  auto secondLock = std::make_unique<test::UserSide>(
      std::vector<std::string>{"/usr/bin/i3lock", "-n"},
      std::vector<std::string>{"DISPLAY=" + road.xvfb.name(), "HOME=" + home.string(), "PATH=/usr/bin:/bin"},
      /*ownSession=*/false);
  ASSERT_TRUE(test::eventuallyWithin30s([&] { return road.lockerRuns(); })) << "i3lock did not start again";
  ASSERT_EQ(device.request({{"op", "view"}, {"id", hostID}}), (Json{{"ok", true}}));
  if (within(90, [&] { return viewerOf(device, hostID).value("unlockPrompt", false); })) {
    device.request({{"op", "answerUnlock"}, {"id", hostID}, {"unlock", true}});
  }
  waitForViewer(device, hostID, "Approve this device on the computer.");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(road.lockerRuns()) << "a removed device unlocked the computer";

  device.stop();
  EXPECT_EQ(host.wait(SIGTERM), 0);
}

TEST(UnlockRoad, ThePersonSwitchesOnApprovesAndRemovesADeviceInHalvixHostsWindow) {
  if (!fs::exists(xdotool)) GTEST_SKIP() << "xdotool is not installed";
  const fs::path installed = lockeduse::HelperSigning::installedProgram(LockedUseService::hostIdentifier);
  if (installed.string().rfind("/usr/local/", 0) != 0)
    GTEST_SKIP() << "the road installs the host in a private /usr/local, not in " << installed.parent_path();
  test::runInsideNamespaces(builtHost, runTheRoad);
}

}  // namespace
}  // namespace hx
