#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/base/posix_file.h"
#include "core/protocol/connection_fault.h"
#include "platform/lockeduse/system_profile.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/screen_state_rules.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_display_server.h"
#include "tests/support/recording_event_sink.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::lockeduse {
namespace {

using State = DesktopLockState;

TEST(ScreenStateRules, TheSixRulesInOrder) {
  const uid_t me = 1000;
  const LoginSessionFacts lockedMine{me, true, true, true};
  struct Case {
    const char* name;
    std::optional<LoginSessionFacts> session;
    bool lockerRunning;
    State state;
  };
  const Case cases[] = {
      {"no session", std::nullopt, false, State::unknown},
      {"no session, locker", std::nullopt, true, State::locked},
      {"no user", LoginSessionFacts{std::nullopt, true, true, true}, false, State::unknown},
      {"another user, locked", LoginSessionFacts{1001, true, true, true}, false, State::unknown},
      {"login not done, locked", LoginSessionFacts{me, false, true, true}, false, State::unknown},
      {"login unknown", LoginSessionFacts{me, std::nullopt, true, true}, false, State::unknown},
      {"locked", lockedMine, false, State::locked},
      {"locked, not active", LoginSessionFacts{me, true, true, false}, false, State::locked},
      {"unlocked, active", LoginSessionFacts{me, true, false, true}, false, State::unlocked},
      {"no hint, active", LoginSessionFacts{me, true, std::nullopt, true}, false, State::unlocked},
      {"unlocked, not active", LoginSessionFacts{me, true, false, false}, false, State::unknown},
      {"nothing known", LoginSessionFacts{me, true, std::nullopt, std::nullopt}, false, State::unknown},
      {"unlocked, active, locker", LoginSessionFacts{me, true, false, true}, true, State::locked},
  };
  for (const auto& c : cases) EXPECT_EQ(screenStateFrom(c.session, me, c.lockerRunning), c.state) << c.name;
}

TEST(ScreenStateRules, WithoutALogindSessionTheDesktopTellsOrTheReasonSaysWhatToDo) {
  const uid_t me = 1000;
  const auto because = [](std::string_view why) {
    return ScreenReading{State::unknown,
                         std::string(ScreenStateWording::cannotTell) + std::string(why)};
  };
  const auto saver = [](bool active) {
    return SessionScreenSaverFacts{"org.gnome.ScreenSaver", active};
  };
  const auto shown = [](bool on, bool external) { return DisplayScreenSaverFacts{on, external}; };
  struct Case {
    const char* name;
    std::optional<LoginSessionFacts> session;
    bool lockerRunning;
    std::optional<DesktopLockFacts> desktop;
    ScreenReading reading;
  };
  const Case cases[] = {
      {"nothing asked", std::nullopt, false, std::nullopt, because(ScreenStateWording::noDisplay)},
      {"nothing answers, no display", std::nullopt, false, DesktopLockFacts{},
       because(ScreenStateWording::noDisplay)},
      {"a display without the extension", std::nullopt, false,
       DesktopLockFacts{.displayReached = true}, because(ScreenStateWording::nothingAnswers)},
      {"the display's saver off", std::nullopt, false,
       DesktopLockFacts{.displayReached = true, .displaySaver = shown(false, false)},
       State::unlocked},
      {"the server blanks the screen", std::nullopt, false,
       DesktopLockFacts{.displayReached = true, .displaySaver = shown(true, false)},
       State::unlocked},
      {"a program draws the saver", std::nullopt, false,
       DesktopLockFacts{.displayReached = true, .displaySaver = shown(true, true)}, State::locked},
      {"an external saver not showing", std::nullopt, false,
       DesktopLockFacts{.displayReached = true, .displaySaver = shown(false, true)},
       State::unlocked},
      {"the session bus's saver inactive", std::nullopt, false,
       DesktopLockFacts{.screenSaver = saver(false)}, State::unlocked},
      {"the session bus's saver active", std::nullopt, false,
       DesktopLockFacts{.screenSaver = saver(true)}, State::locked},
      {"the bus's saver over the display's", std::nullopt, false,
       DesktopLockFacts{
           .screenSaver = saver(true), .displayReached = true, .displaySaver = shown(false, false)},
       State::locked},
      {"a known locker over an inactive saver", std::nullopt, false,
       DesktopLockFacts{.screenSaver = saver(false), .knownLocker = "i3lock"}, State::locked},
      {"the configured locker", std::nullopt, true, DesktopLockFacts{}, State::locked},
      // logind's session stands: only it knows whether the session is on
      // the screen.
      {"logind unlocked, saver active", LoginSessionFacts{me, true, false, true}, false,
       DesktopLockFacts{.screenSaver = saver(true)}, State::unlocked},
      {"logind: not on the screen", LoginSessionFacts{me, true, false, false}, false,
       DesktopLockFacts{.screenSaver = saver(false)}, because(ScreenStateWording::notOnScreen)},
      {"logind: a greeter's session", LoginSessionFacts{me, false, false, true}, false,
       std::nullopt, because(ScreenStateWording::loginNotDone)},
      {"logind: another user's", LoginSessionFacts{1001, true, false, true}, false, std::nullopt,
       because(ScreenStateWording::anotherUser)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screenReadingFrom(c.session, me, c.lockerRunning, c.desktop), c.reading) << c.name;
  }
}

// A base EDID block with this manufacturer id and product code.
std::vector<std::uint8_t> edidOf(std::uint16_t vendor, std::uint16_t product) {
  std::vector<std::uint8_t> edid(128, 0);
  for (int i = 1; i < 7; ++i) edid[i] = 0xff;
  edid[8] = static_cast<std::uint8_t>(vendor >> 8);
  edid[9] = static_cast<std::uint8_t>(vendor);
  edid[10] = static_cast<std::uint8_t>(product);
  edid[11] = static_cast<std::uint8_t>(product >> 8);
  return edid;
}

TEST(DisplayProfile, CanonicalTextOfTheLitOutputs) {
  test::FakeDisplayServer server;
  EXPECT_EQ(displayProfile(server), "");
  const auto external = server.addPhysical("HDMI-1", 2560, 0, 1920, 1080);
  const auto panel = server.addPhysical("eDP-1", 0, 0, 2560, 1600);
  server.edids[panel] = edidOf(0x0610, 0xa029);
  // Listed in the server's order, written in sorted order.
  EXPECT_EQ(displayProfile(server), "0:0:1920x1080:0:0,1552:41001:2560x1600:1:0");

  const auto copy = server.addPhysical("DP-2", 0, 0, 1920, 1080);
  server.edids[copy] = {1, 2, 3};  // not an EDID block
  server.mirror(copy, external);
  EXPECT_EQ(displayProfile(server), "0:0:1920x1080:0:1,0:0:1920x1080:0:1,1552:41001:2560x1600:1:0");

  server.failing["layout"] = "BadImplementation";
  EXPECT_EQ(displayProfile(server), "unknown");
}

class LinuxSystem : public ::testing::Test {
 protected:
  LinuxLockedUseSystem make(LinuxLockedUseSystem::Parts parts) { return LinuxLockedUseSystem(loop, std::move(parts)); }
  ManualEventLoop loop;
  test::TempFolder temp;
};

TEST(OsBuild, DistributionAndKernelRelease) {
  struct Case {
    const char* osRelease;
    const char* build;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", "debian 12 6.1.0-18-amd64"},
      {"ID='ubuntu'\nVERSION_ID=\"24.04\"", "ubuntu 24.04 6.1.0-18-amd64"},
      {"ID=arch\nBUILD_ID=rolling\n", "arch 6.1.0-18-amd64"},
      {"IDX=not\nVERSION_ID=1\n", "linux 1 6.1.0-18-amd64"},
      {"", "linux 6.1.0-18-amd64"},
  };
  for (const auto& c : cases) EXPECT_EQ(osBuild(c.osRelease, "6.1.0-18-amd64"), c.build) << c.osRelease;
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_TRUE(osBuild().ends_with(std::string(" ") + name.release)) << osBuild();
}

TEST_F(LinuxSystem, CertificationReadsTheListsAgainstThisSystemAndItsDisplays) {
  test::FakeDisplayServer server;
  server.addPhysical("eDP-1", 0, 0, 2560, 1600);
  const auto first = temp / "system.json";
  const auto second = temp / "shipped.json";
  auto system = make({.busAddress = "unix:path=" + (temp / "no-bus").string(),
                      .displays = &server,
                      .compatibilityLists = {first, second}});
  EXPECT_EQ(system.osBuild(), osBuild());
  EXPECT_EQ(system.displayProfile(), "0:0:2560x1600:1:0");
  EXPECT_FALSE(system.isCertified()) << "no list";

  const auto write = [&](const std::filesystem::path& list, const std::string& profile) {
    std::ofstream(list, std::ios::trunc) << R"([{"osBuild":")" << system.osBuild() << R"(","displayProfile":")"
                                         << profile << R"(","componentVersion":1,"evidence":"lab run 12"}])";
  };
  write(second, system.displayProfile());
  EXPECT_TRUE(system.isCertified()) << "the shipped list";
  std::filesystem::remove(second);
  write(first, system.displayProfile());
  EXPECT_TRUE(system.isCertified()) << "the system-wide list";
  std::ofstream(second) << "not a list";
  EXPECT_TRUE(system.isCertified()) << "a broken second list takes nothing from the first";

  // A second monitor is another setup: certified again, it counts again.
  const auto external = server.addPhysical("HDMI-1", 2560, 0, 1920, 1080);
  server.edids[external] = edidOf(0x10ac, 0x4117);
  EXPECT_FALSE(system.isCertified());
  write(first, system.displayProfile());
  EXPECT_TRUE(system.isCertified());

  server.failing["layout"] = "BadImplementation";
  write(first, "unknown");
  EXPECT_TRUE(system.isCertified()) << "the list decides, even for an unreadable setup";
  auto noDisplays = make({.compatibilityLists = {first}});
  EXPECT_EQ(noDisplays.displayProfile(), "unknown");
}

// The root service sees no display: the build alone counts there, and a
// list counts only when nobody but its owner can change it.
TEST_F(LinuxSystem, TheServiceTakesOnlyItsOwnUsersListsAndLeavesTheDisplaysToTheHost) {
  const test::TempFolder owned(test::binaryDir() / "test-folders");
  if (auto fault = folderChainFault(owned.path(), geteuid())) GTEST_SKIP() << "the build folder: " << *fault;
  const auto list = owned / "list.json";
  std::ofstream(list) << R"([{"osBuild":")" << osBuild()
                      << R"(","displayProfile":"4268:16663:1920x1080:0:0","componentVersion":1,"evidence":"e"}])";
  std::filesystem::permissions(list, std::filesystem::perms(0644));
  auto service = make({.compatibilityLists = {temp / "missing.json", list},
                       .listOwner = geteuid(),
                       .certifiesDisplays = false});
  EXPECT_TRUE(service.isCertified());
  std::filesystem::permissions(list, std::filesystem::perms(0666));
  EXPECT_FALSE(service.isCertified()) << "a list anybody may write";
  std::filesystem::permissions(list, std::filesystem::perms(0644));
  std::filesystem::permissions(owned.path(), std::filesystem::perms(0777));
  EXPECT_FALSE(service.isCertified()) << "a list in a folder anybody may write";
}

TEST_F(LinuxSystem, WithoutLoginManagerOrLockerTheStateIsUnknownAndLockingFails) {
  auto system = make({.busAddress = "unix:path=" + (temp / "no-bus").string(), .displayName = ":99"});
  EXPECT_EQ(system.screenState(), State::unknown);
  EXPECT_FALSE(system.lockScreenAvailable());
  EXPECT_FALSE(system.consoleUserID());
  try {
    system.lockScreen();
    ADD_FAILURE() << "locking without a way to lock succeeded";
  } catch (const ConnectionFault& e) {
    EXPECT_STREQ(e.what(), "This computer offers no way to lock the screen.");
  }
}

TEST_F(LinuxSystem, ReturnIsPressedAndReleasedWithTheMarker) {
  test::RecordingEventSink sink;
  auto system = make({.keys = &sink});
  system.postReturnKey(9223372036854775807);
  const auto keys = sink.taken<input::KeyChanged>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (input::KeyChanged{.keysym = 0xff0d, .down = true, .marker = 9223372036854775807}));
  EXPECT_EQ(keys[1], (input::KeyChanged{.keysym = 0xff0d, .down = false, .marker = 9223372036854775807}));
}

TEST(ScreenLockerSetting, OnlyARootOwnedSettingNamesTheLocker) {
  test::TempFolder temp;
  std::ofstream(temp / "screen-locker.json") << R"({"program":"/usr/bin/i3lock"})";
  EXPECT_EQ(ScreenLocker::load(temp / "screen-locker.json"), std::nullopt) << "a folder others can write to";
  if (geteuid() != 0) GTEST_SKIP() << "a root-owned setting needs root";

  char pattern[] = "/run/halvix-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path place = pattern;
  chmod(place.c_str(), 0755);
  const auto setting = place / "screen-locker.json";
  const auto write = [&](const std::string& text) {
    std::ofstream(setting, std::ios::trunc) << text;
    chmod(setting.c_str(), 0644);
  };
  write(R"({"program":"/usr/bin/i3lock","arguments":["-c","000000"]})");
  const auto locker = ScreenLocker::load(setting);
  ASSERT_TRUE(locker);
  EXPECT_EQ(locker->program, "/usr/bin/i3lock");
  EXPECT_EQ(locker->arguments, (std::vector<std::string>{"-c", "000000"}));
  write(R"({"program":"/usr/bin/i3lock"})");
  EXPECT_TRUE(ScreenLocker::load(setting)->arguments.empty());
  for (const char* bad : {R"({"program":"i3lock"})", R"({"arguments":[]})", "i3lock"}) {
    write(bad);
    EXPECT_EQ(ScreenLocker::load(setting), std::nullopt) << bad;
  }
  write(R"({"program":"/usr/bin/i3lock"})");
  chmod(setting.c_str(), 0666);
  EXPECT_EQ(ScreenLocker::load(setting), std::nullopt) << "a setting anyone can change";
  std::filesystem::remove_all(place);
}

TEST(AuditSession, AChildThatSetsItsLoginUserReadsItsNewSession) {
  if (geteuid() != 0) GTEST_SKIP() << "setting a login user needs root";
  if (!readWholeFile("/proc/self/sessionid")) GTEST_SKIP() << "this kernel keeps no audit sessions";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    const std::uint32_t before = readAuditSessionID();
    const std::string user = "65534";
    const int fd = open("/proc/self/loginuid", O_WRONLY);
    const bool set = fd >= 0 && write(fd, user.data(), user.size()) == static_cast<ssize_t>(user.size());
    const std::uint32_t after = readAuditSessionID();
    const auto text = readWholeFile("/proc/self/sessionid").value_or("");
    // The service reads a peer's session by its pid.
    const std::uint32_t byPid = readAuditSessionID(getpid());
    const std::string line = std::to_string(set) + " " + std::to_string(before) + " " + std::to_string(after) + " " +
                             std::to_string(byPid) + " " + text;
    static_cast<void>(write(report[1], line.data(), line.size()));
    _exit(0);
  }
  close(report[1]);
  std::string line;
  char chunk[128];
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) line.append(chunk, static_cast<std::size_t>(n));
  close(report[0]);
  waitpid(child, nullptr, 0);
  unsigned set = 0;
  unsigned long before = 0;
  unsigned long after = 0;
  unsigned long byPid = 0;
  unsigned long kernel = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%u %lu %lu %lu %lu", &set, &before, &after, &byPid, &kernel), 5) << line;
  if (!set) GTEST_SKIP() << "the login user is already set for this process tree";
  EXPECT_NE(after, 0u);
  EXPECT_EQ(after, kernel);
  EXPECT_EQ(byPid, after);
  EXPECT_NE(after, before);
  if (readWholeFile("/proc/self/sessionid") == "4294967295") {
    EXPECT_EQ(readAuditSessionID(), 0u);
  }
}

}  // namespace
}  // namespace hx::lockeduse
