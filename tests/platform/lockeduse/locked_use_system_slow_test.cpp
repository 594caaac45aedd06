#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/base/posix_file.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/lockeduse/display_screen_saver.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/login_manager.h"
#include "platform/lockeduse/service_registration.h"
#include "platform/lockeduse/system_profile.h"
#include "platform/lockeduse/user_presence.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb_display.h"

namespace hx::lockeduse {
namespace {

using State = DesktopLockState;

// The parent of a process, from its stat line (after the command name).
pid_t parentOf(pid_t pid) {
  const auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int parent = 0;
  std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent);
  return parent;
}

class SystemBusStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
    login1 = std::make_unique<test::StandInSystemBus>();
  }
  LinuxLockedUseSystem system(const std::string& display = ":99", std::optional<ScreenLocker> locker = {}) {
    return LinuxLockedUseSystem(loop, {.busAddress = login1->address(), .displayName = display, .locker = locker});
  }

  ManualEventLoop loop;
  std::unique_ptr<test::StandInSystemBus> login1;
};

TEST_F(SystemBusStandIn, TheUsersSessionGivesTheScreenState) {
  const uid_t me = getuid();
  auto facts = system();
  EXPECT_EQ(facts.screenState(), State::unknown) << "no session yet";
  EXPECT_FALSE(facts.lockScreenAvailable());

  login1->addSession("c1", "seat0", me, true);
  EXPECT_EQ(LoginManager(login1->address()).sessionFacts(me), (LoginSessionFacts{me, true, false, true}));
  EXPECT_EQ(facts.screenState(), State::unlocked);
  EXPECT_EQ(facts.consoleUserID(), me);

  login1->setSessionProperty("c1", "LockedHint", "variant:boolean:true");
  EXPECT_EQ(facts.screenState(), State::locked);
  login1->setSessionProperty("c1", "Class", "variant:string:greeter");
  EXPECT_EQ(facts.screenState(), State::unknown) << "a greeter's session is no finished login";
  login1->setSessionProperty("c1", "Class", "variant:string:user");
  login1->setSessionProperty("c1", "LockedHint", "variant:boolean:false");
  login1->setSessionProperty("c1", "Active", "variant:boolean:false");
  EXPECT_EQ(facts.screenState(), State::unknown);

  EXPECT_TRUE(facts.lockScreenAvailable());
  facts.lockScreen();
  EXPECT_TRUE(login1->lockCalled("c1"));
}

TEST_F(SystemBusStandIn, AnotherUsersConsoleSession) {
  login1->addSession("c7", "seat0", getuid() + 4242, true);
  auto facts = system();
  EXPECT_EQ(facts.consoleUserID(), getuid() + 4242);
  EXPECT_EQ(facts.screenState(), State::unknown);
  EXPECT_EQ(LoginManager(login1->address()).sessionFacts(getuid()), std::nullopt);
}

TEST_F(SystemBusStandIn, LockedWhileI3lockRunsOnXvfb) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  if (access("/usr/bin/i3lock", X_OK) != 0) GTEST_SKIP() << "i3lock is not installed";
  test::XvfbDisplay xvfb;
  login1->addSession("c1", "seat0", getuid(), true);
  const ScreenLocker i3lock{"/usr/bin/i3lock", {}};
  auto facts = system(xvfb.name(), i3lock);
  EXPECT_EQ(facts.screenState(), State::unlocked);

  facts.lockScreen();
  EXPECT_TRUE(login1->lockCalled("c1"));
  // i3lock locks, forks and lets its first process end: the lock shows
  // through /proc alone, as i3lock sets no locked hint.
  ASSERT_TRUE(loop.runUntil([&] {
    const auto running = i3lock.runningFor(getuid(), xvfb.name());
    const bool settled = !running.empty() && std::none_of(running.begin(), running.end(), [](pid_t pid) {
      return parentOf(pid) == getpid();
    });
    return settled && facts.screenState() == State::locked;
  }));
  EXPECT_TRUE(i3lock.runningFor(getuid(), xvfb.name() + "0").empty()) << "another display";
  EXPECT_TRUE(i3lock.runningFor(getuid() + 1, xvfb.name()).empty()) << "another user";

  // The user unlocks: every process of the locker ends.
  ASSERT_TRUE(loop.runUntil([&] {
    const auto running = i3lock.runningFor(getuid(), xvfb.name());
    for (const pid_t pid : running) kill(pid, SIGTERM);
    return running.empty() && facts.screenState() == State::unlocked;
  }));
}

// Where logind knows no session of the user (its mock here has none), the
// desktop itself is asked: the session bus's screen saver, the known
// lockers, the X display's screen saver.
class DesktopStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
    session = std::make_unique<test::StandInSystemBus>();
  }
  LinuxLockedUseSystem system(const std::string& display, bool asksTheDesktop = true) {
    LinuxLockedUseSystem::Parts parts{.busAddress = session->address(), .displayName = display};
    if (asksTheDesktop)
      parts.desktopSources = LinuxLockedUseSystem::Parts::DesktopSources{session->address()};
    return LinuxLockedUseSystem(loop, std::move(parts));
  }
  static ScreenReading because(std::string_view why) {
    return {State::unknown, std::string(ScreenStateWording::cannotTell) + std::string(why)};
  }

  ManualEventLoop loop;
  std::unique_ptr<test::StandInSystemBus> session;
};

TEST_F(DesktopStandIn, TheSessionBussScreenSaverTellsWhetherTheScreenIsLocked) {
  EXPECT_EQ(system("").readScreen(), because(ScreenStateWording::noDisplay))
      << "nothing answers yet";
  struct Case {
    const char* name;
    const char* path;
    bool getActive;
  };
  const Case cases[] = {
      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", true},
      {"org.freedesktop.ScreenSaver", "/ScreenSaver", true},
      {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", true},
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + c.path);
    session = std::make_unique<test::StandInSystemBus>();
    session->addScreenSaver(c.name, c.path, c.name, false, c.getActive);
    auto facts = system("");
    if (!c.getActive) {
      EXPECT_EQ(facts.readScreen(), because(ScreenStateWording::noDisplay))
          << "a saver that cannot say";
      continue;
    }
    EXPECT_EQ(facts.readScreen(), ScreenReading(State::unlocked));
    session->setScreenSaverActive(true);
    EXPECT_EQ(facts.screenState(), State::locked);
    EXPECT_EQ(system("", false).screenState(), State::unknown)
        << "the root service asks no desktop";
  }
}

TEST_F(DesktopStandIn, TheDisplaysScreenSaverAndAKnownLockerTellOnXvfb) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  {
    test::XvfbDisplay bare({.screenSaver = false});
    const auto reading = DisplayScreenSaver::read(bare.name());
    EXPECT_TRUE(reading.reached);
    EXPECT_EQ(reading.saver, std::nullopt);
    EXPECT_EQ(system(bare.name()).readScreen(), because(ScreenStateWording::nothingAnswers));
  }
  test::XvfbDisplay xvfb;
  auto facts = system(xvfb.name());
  EXPECT_EQ(DisplayScreenSaver::read(xvfb.name()).saver,
            (DisplayScreenSaverFacts{.on = false, .external = false}));
  EXPECT_EQ(facts.readScreen(), ScreenReading(State::unlocked));
  {
    // The server's own saver, forced on as its time-out would.
    xcb_connection_t* x = xcb_connect(xvfb.name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(x));
    std::free(xcb_request_check(x, xcb_force_screen_saver_checked(x, XCB_SCREEN_SAVER_ACTIVE)));
    EXPECT_EQ(DisplayScreenSaver::read(xvfb.name()).saver,
              (DisplayScreenSaverFacts{.on = true, .external = false}));
    EXPECT_EQ(facts.screenState(), State::unlocked) << "the server's blank screen locks nothing";
    xcb_disconnect(x);
  }

  if (access("/usr/bin/i3lock", X_OK) != 0) GTEST_SKIP() << "i3lock is not installed";
  // i3lock, configured nowhere, locks: it forks and its first process ends.
  ChildProcessOptions options;
  options.program = "/usr/bin/i3lock";
  options.environment = currentEnvironment();
  options.environment["DISPLAY"] = xvfb.name() + ".0";
  auto started = ChildProcess::start(loop, std::move(options));
  const ScreenLocker i3lock{"/usr/bin/i3lock", {}};
  ASSERT_TRUE(
      loop.runUntil([&] { return !started.running() && facts.screenState() == State::locked; }));
  EXPECT_EQ(ScreenLocker::knownRunning(getuid(), xvfb.name()), "i3lock") << "its screen's display";
  EXPECT_EQ(ScreenLocker::knownRunning(getuid() + 1, xvfb.name()), std::nullopt) << "another user";
  ASSERT_TRUE(loop.runUntil([&] {
    const auto running = i3lock.runningFor(getuid(), xvfb.name() + ".0");
    for (const pid_t pid : running) kill(pid, SIGTERM);
    return running.empty() && facts.screenState() == State::unlocked;
  }));
}

TEST_F(SystemBusStandIn, SystemdSaysWhetherTheServiceIsEnabled) {
  SystemdServiceRegistration registration(login1->address());
  EXPECT_FALSE(registration.isEnabled("org.halvix.app.locked-use.service")) << "no systemd on the bus yet";
  login1->addSystemdManager("org.halvix.app.locked-use.service", "enabled");
  EXPECT_TRUE(registration.isEnabled("org.halvix.app.locked-use.service"));
  EXPECT_FALSE(registration.isEnabled("other.service")) << "a unit systemd does not know";
  SystemdServiceRegistration unreachable("unix:path=/nonexistent/bus");
  EXPECT_FALSE(unreachable.isEnabled("org.halvix.app.locked-use.service"));
}

TEST_F(SystemBusStandIn, AMaskedServiceIsNotEnabled) {
  login1->addSystemdManager("org.halvix.app.locked-use.service", "masked");
  EXPECT_FALSE(SystemdServiceRegistration(login1->address()).isEnabled("org.halvix.app.locked-use.service"));
}

TEST_F(SystemBusStandIn, SystemdEnablesAndStartsTheServiceAndDisablesAndStopsIt) {
  const std::string unit = "org.halvix.app.locked-use.service";
  login1->addSystemdManager(unit, "disabled");
  SystemdServiceRegistration registration(login1->address());
  registration.enable(unit);
  EXPECT_TRUE(registration.isEnabled(unit));
  registration.disable(unit);
  EXPECT_FALSE(registration.isEnabled(unit));
  EXPECT_EQ(login1->systemdCalls(), (std::vector<std::string>{"EnableUnitFiles", "Reload", "StartUnit",
                                                              "DisableUnitFiles", "Reload", "StopUnit"}));
  // A unit systemd does not know is an error with systemd's own words.
  EXPECT_THROW(registration.enable("other.service"), ServiceRegistrationError);
}

TEST_F(SystemBusStandIn, AnAdministratorsRefusalLeavesTheServiceDisabled) {
  const std::string unit = "org.halvix.app.locked-use.service";
  login1->addSystemdManager(unit, "disabled");
  login1->refuseUnitChanges();
  SystemdServiceRegistration registration(login1->address());
  EXPECT_NO_THROW(registration.enable(unit));
  EXPECT_FALSE(registration.isEnabled(unit));
  EXPECT_EQ(login1->systemdCalls(), std::vector<std::string>{"EnableUnitFiles"}) << "nothing is started";
}

TEST_F(SystemBusStandIn, PolkitConfirmsOnlyTheAllowedAction) {
  login1->addPolicyKit();
  PolkitUserPresence presence(login1->address());
  EXPECT_FALSE(presence.confirm(UserPresence::Purpose::approveDevice));
  login1->allowActions({std::string(PolkitUserPresence::approveDeviceAction)});
  EXPECT_TRUE(presence.confirm(UserPresence::Purpose::approveDevice));
  EXPECT_FALSE(presence.confirm(UserPresence::Purpose::restoreRemoteUnlock));
  login1->allowActions({std::string(PolkitUserPresence::restoreAction)});
  EXPECT_TRUE(presence.confirm(UserPresence::Purpose::restoreRemoteUnlock));
  EXPECT_THROW(PolkitUserPresence("unix:path=/nonexistent/bus").confirm(UserPresence::Purpose::approveDevice),
               UserPresenceError);
}

TEST_F(SystemBusStandIn, AWithdrawnPolkitQuestionIsRefused) {
  login1->addPolicyKit();
  login1->allowActions({std::string(PolkitUserPresence::verifyUnlockAction)});
  PolkitUserPresence presence(login1->address());
  // A withdrawal while nothing is asked leaves the next question alone.
  presence.cancel();
  EXPECT_TRUE(presence.confirm(UserPresence::Purpose::verifyUnlock));
  // One after the question was announced ends it before polkit is asked.
  presence.willAsk();
  presence.cancel();
  EXPECT_FALSE(presence.confirm(UserPresence::Purpose::verifyUnlock));
  EXPECT_TRUE(presence.confirm(UserPresence::Purpose::verifyUnlock)) << "the next one is asked";

  const std::string authority = "/org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Mock.";
  const std::string polkit = "org.freedesktop.PolicyKit1";
  login1->send(authority + "SimulateHang boolean:true", polkit);
  auto answer = std::async(std::launch::async, [&] { return presence.confirm(UserPresence::Purpose::verifyUnlock); });
  bool asked = false;
  for (int i = 0; i < 600 && !asked; ++i) {
    asked = login1->send(authority + "HaveHangingCalls", polkit).find("boolean true") != std::string::npos;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(asked);
  // The withdrawal ends the question at polkit; its answer then counts as no.
  presence.cancel();
  const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) login1->send(authority + "ReleaseHangingCalls", polkit);
  EXPECT_TRUE(answered) << "the question was not withdrawn";
  EXPECT_FALSE(answer.get());
}

TEST(PolkitPolicy, NamesEveryActionWithItsPromptAndAsksEveryTime) {
  struct Case {
    const char* file;
    std::vector<std::string_view> actions;
    std::vector<const char*> messages;
  };
  const std::vector<Case> cases = {
      {"platform/lockeduse/org.halvix.app.locked-use.policy",
       {PolkitUserPresence::approveDeviceAction, PolkitUserPresence::restoreAction},
       {"Allow this device to unlock this computer", "Restore remote unlock"}},
      {"remote/viewer/org.halvix.app.unlock.policy",
       {PolkitUserPresence::verifyUnlockAction},
       {"Verify to unlock the computer"}},
  };
  for (const auto& c : cases) {
    const auto policy = readWholeFile(std::string(HX_SOURCE_ROOT) + "/" + c.file);
    ASSERT_TRUE(policy) << c.file;
    for (const auto action : c.actions) {
      EXPECT_NE(policy->find("<action id=\"" + std::string(action) + "\">"), std::string::npos) << action;
    }
    for (const auto* message : c.messages) {
      EXPECT_NE(policy->find("<message>" + std::string(message) + "</message>"), std::string::npos) << message;
    }
    EXPECT_EQ(policy->find("auth_self_keep"), std::string::npos) << c.file;
    EXPECT_EQ(policy->find("auth_admin"), std::string::npos) << c.file;
  }
}

TEST(LockedUseSystemOnXvfb, ReturnReachesTheServer) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  test::XvfbDisplay xvfb;
  test::XInputRecorder recorder(xvfb.name());
  auto sink = input::XTestEventSink::open(xvfb.name());
  ManualEventLoop loop;
  LinuxLockedUseSystem system(loop, {.keys = sink.get()});
  system.postReturnKey(42);
  sink->sync();
  const auto events = recorder.collect();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, test::XInputRecorder::Event::Kind::keyPress);
  EXPECT_EQ(events[1].kind, test::XInputRecorder::Event::Kind::keyRelease);
  EXPECT_EQ(events[0].detail, events[1].detail);
  EXPECT_EQ(events[0].detail, 36u) << "Return on the server's keyboard map";
  EXPECT_TRUE(recorder.keysDown().empty());
}

TEST(LockedUseSystemOnXvfb, DisplayProfileOfTheServersScreen) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  test::XvfbDisplay xvfb({.width = 1280, .height = 800});
  auto server = display::RandrDisplayServer::open(xvfb.name());
  // A virtual framebuffer reports no EDID: vendor and model are 0.
  for (const auto& output : server->layout().outputs) EXPECT_TRUE(server->edid(output.id).empty());
  EXPECT_EQ(displayProfile(*server), "0:0:1280x800:0:0");
}

}  // namespace
}  // namespace hx::lockeduse
