// HalvixHost as a process: the console against the Node relay over TLS, the
// single-instance lease, the end on SIGTERM with logind's mock holding its
// inhibitor, and the window and tray item on Xvfb (trayer as the tray).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/video/desktop_hevc.h"
#include "core/codec/json_codec.h"
#include "core/protocol/signal_message.h"
#include "core/trust/relay_pairing.h"
#include "core/trust/short_pairing.h"
#include "platform/net/beast_https_client.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/blocking_https_exchange.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

using test::HostProcess;
constexpr int kPeerLimitMs = test::kHostAnswerLimitMs;

class HalvixHostTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment(const fs::path& home) {
    std::map<std::string, std::string> env = test::privateUserEnvironment(home);
    // No display, no login session, no system bus unless a test adds one.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    return env;
  }

  // Makes `relay` the official service of this home, so invitations come as
  // short codes.
  void trustRelay(const fs::path& home, const test::FakeRelay& relay) {
    fs::create_directories(home / "share/org.halvix.app");
    std::ofstream(home / "share/org.halvix.app/user-defaults.json") << R"({"HXServiceURL": ")" << relay.origin()
                                                                   << R"("})";
  }

  int countInvites(test::FakeRelay& relay) {
    const Json events = relay.control({{"op", "events"}})["events"];
    int invites = 0;
    for (const auto& e : events) {
      invites += e.value("kind", "") == "received" && e.value("type", "") == "invite" ? 1 : 0;
    }
    return invites;
  }

  test::TempFolder home_;
};

TEST_F(HalvixHostTest, AddressWaitsForADeviceAndPairShowsOneCode) {
  test::FakeRelay relay;
  trustRelay(home_.path(), relay);
  auto env = environment(home_.path());
  env["SSL_CERT_FILE"] = relay.caFile().string();
  HostProcess host(env);
  host.waitForLine(std::regex("^status: Ready$"));
  host.send("address " + relay.origin());
  host.waitForLine(std::regex("^status: Waiting for device$"));
  EXPECT_EQ(countInvites(relay), 0);

  host.send("pair");
  host.waitForLine(std::regex("^pairing: halvix://p/[0-9]{8}$"));
  EXPECT_EQ(countInvites(relay), 1);

  // Nothing starts the host at login without the person's word.
  EXPECT_FALSE(fs::exists(home_ / "config/autostart"));

  // The end of the console's input leaves the host running.
  host.closeInput();
  EXPECT_EQ(host.wait(SIGTERM), 0);
}

// The console as a person types at it on a terminal, with the settings
// scripts/run.sh writes for its local relay: Ctrl-D and quit end the host,
// and nothing has made it start at login.
TEST_F(HalvixHostTest, AtATerminalCtrlDAndQuitEndTheHost) {
  test::FakeRelay relay;
  fs::create_directories(home_ / "share/org.halvix.app");
  std::ofstream(home_ / "share/org.halvix.app/user-defaults.json")
      << Json{{"HXServiceURL", relay.origin()}, {"gateway.address", relay.origin()}, {"host.enabled", true}}.dump();
  fs::create_directories(home_ / "state/halvix");
  std::ofstream(home_ / "state/halvix/run-local-relay") << relay.origin() << "\n";
  auto env = environment(home_.path());
  env["SSL_CERT_FILE"] = relay.caFile().string();
  env["XDG_STATE_HOME"] = (home_ / "state").string();
  {
    HostProcess host(env, {}, std::nullopt, {}, true);
    host.waitForLine(std::regex("^status: Waiting for device$"));
    host.send("help");
    host.waitForLine(std::regex("Ctrl-C"));
    host.send("address");
    host.waitForLine(std::regex("^relay: " + relay.origin() + " \\(the local relay of scripts/run.sh\\); "));
    host.send("pair");
    host.waitForLine(std::regex("^pairing code: [0-9]{8}$"));
    host.waitForLine(std::regex("^pairing: halvix://p/[0-9]{8}$"));
    host.waitForLine(std::regex("^pairing expires: [0-2][0-9]:[0-5][0-9], in 10 minutes$"));
    host.send("revoke nobody");
    host.waitForLine(std::regex("^error: no paired device has the id nobody; status lists the paired devices"));
    host.sendKeys("\x04");
    host.waitForLine(std::regex("^ending the host$"));
    EXPECT_EQ(host.wait(), 0);
  }
  EXPECT_FALSE(fs::exists(home_ / "config/autostart"));

  HostProcess again(env, {}, std::nullopt, {}, true);
  again.waitForLine(std::regex("^status: Waiting for device$"));
  again.send("quit");
  EXPECT_EQ(again.wait(), 0);
}

// Started at a terminal with a display, as scripts/run.sh starts it, the
// host has its window and its console both.
TEST_F(HalvixHostTest, WithAWindowAtATerminalTheConsoleAnswersToo) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  test::XvfbDisplay xvfb;
  auto env = environment(home_.path());
  env["DISPLAY"] = xvfb.name();
  HostProcess host(env, {}, std::nullopt, {}, true);
  host.waitForLine(std::regex("^Halvix host console\\. Type help for the commands\\.$"));
  host.send("address");
  host.waitForLine(std::regex("^relay: "));
  host.send("quit");
  host.waitForLine(std::regex("^ending the host$"));
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(HalvixHostTest, OneCopyPerUserAndALinkedFolderRefused) {
  auto env = environment(home_.path());
  HostProcess first(env);
  first.waitForLine(std::regex("^status: Ready$"));
  // Asked to come forward, the first says it has no window.
  HostProcess second(env);
  second.waitForLine(std::regex(
      "^Halvix Host is already running without a window: use the console it was started in\\.$"));
  EXPECT_EQ(second.wait(), 0);

  test::TempFolder elsewhere;
  test::TempFolder linkedHome;
  fs::create_directories(linkedHome / "share");
  fs::create_symlink(elsewhere.path(), linkedHome / "share/org.halvix.app");
  HostProcess linked(environment(linkedHome.path()));
  EXPECT_EQ(linked.wait(), 1);

  EXPECT_EQ(first.wait(SIGINT), 0);
}

TEST_F(HalvixHostTest, TerminateEndsWithStatusZeroAndReleasesTheInhibitor) {
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  test::StandInSystemBus logind;
  test::FakeRelay relay;
  auto env = environment(home_.path());
  env["SSL_CERT_FILE"] = relay.caFile().string();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address();
  HostProcess host(env);
  host.send("address " + relay.origin());
  host.waitForLine(std::regex("^status: Waiting for device$"));
  const auto idleHeld = [&] {
    const auto locks = logind.inhibitors();
    return std::find(locks.begin(), locks.end(), "idle|Halvix|Halvix unattended host|block") != locks.end();
  };
  for (int i = 0; i < 600 && !idleHeld(); ++i) usleep(50'000);
  EXPECT_TRUE(idleHeld());

  EXPECT_EQ(host.wait(SIGTERM), 0);
  for (int i = 0; i < 600 && idleHeld(); ++i) usleep(50'000);
  EXPECT_FALSE(idleHeld());
}

// What xwininfo says of the windows HalvixHost mapped on `display`.
struct HostWindows {
  // Sizes ("820x580") of the mapped top-level windows, and where each is
  // on the screen ("+32+32").
  std::vector<std::string> topLevel;
  std::vector<std::string> origins;
  // Mapped windows inside another client's window: the docked tray icon.
  int docked = 0;

  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t got;
      while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
      pclose(pipe);
    }
    return out;
  }

  static HostWindows on(const std::string& display) {
    HostWindows found;
    std::istringstream tree(run("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null"));
    static const std::regex ours(
        R"(^( +)(0x[0-9a-f]+) "[^"]*": \("HalvixHost" "Halvix Host"\)  ([0-9]+x[0-9]+)\S*  (\+-?[0-9]+\+-?[0-9]+))");
    std::string line;
    std::smatch m;
    while (std::getline(tree, line)) {
      if (!std::regex_search(line, m, ours)) continue;
      const auto info = run("DISPLAY=" + display + " xwininfo -id " + m[2].str() + " 2>/dev/null");
      if (info.find("Map State: IsViewable") == std::string::npos) continue;
      if (m[1].length() == 5) {
        found.topLevel.push_back(m[3]);
        found.origins.push_back(m[4]);
      } else
        ++found.docked;
    }
    return found;
  }

  // Polls until `done` holds for what is mapped, for up to the peer limit.
  template <typename F>
  static HostWindows waitFor(const std::string& display, F done) {
    HostWindows now;
    for (int i = 0; i < kPeerLimitMs / 100; ++i) {
      now = on(display);
      if (done(now)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return now;
  }
};

class HalvixHostWindowTest : public HalvixHostTest {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (HostWindows::run("command -v xwininfo").empty()) GTEST_SKIP() << "xwininfo is not installed";
    xvfb_ = std::make_unique<test::XvfbDisplay>();
  }

  std::map<std::string, std::string> displayEnvironment() {
    auto env = environment(home_.path());
    env["DISPLAY"] = xvfb_->name();
    return env;
  }

  void configureAddress(const std::string& address) {
    fs::create_directories(home_ / "share/org.halvix.app");
    std::ofstream(home_ / "share/org.halvix.app/user-defaults.json") << R"({"gateway.address": ")" << address << R"("})";
  }

  std::unique_ptr<test::XvfbDisplay> xvfb_;
};

TEST_F(HalvixHostWindowTest, WithoutAnAddressTheWindowOpensAtItsFirstSizeAndASecondCopyMapsNothing) {
  HostProcess host(displayEnvironment());
  auto shown = HostWindows::waitFor(xvfb_->name(), [](const auto& w) { return !w.topLevel.empty(); });
  EXPECT_EQ(shown.topLevel, std::vector<std::string>{"820x580"});
  // Whole on the 1920×1080 screen, in its top left corner.
  EXPECT_EQ(shown.origins, std::vector<std::string>{"+32+32"});

  HostProcess second(displayEnvironment());
  second.waitForLine(std::regex("^Halvix Host is already running: its window is now in front\\.$"));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(HostWindows::on(xvfb_->name()).topLevel.size(), 1u);

  // Closing is refused without a tray (the window minimises), but SIGTERM
  // still ends the program.
  EXPECT_EQ(host.wait(SIGTERM), 0);
}

TEST_F(HalvixHostWindowTest, AConfiguredHostDocksInTheTrayWithoutAWindow) {
  if (HostWindows::run("command -v trayer").empty()) GTEST_SKIP() << "trayer is not installed";
  configureAddress(" HTTPS://relay.test ");
  const auto tray = HostWindows::run("DISPLAY=" + xvfb_->name() + " trayer --edge top >/dev/null 2>&1 & echo $!");
  const int trayPid = std::stoi(tray);
  // trayer owns the tray selection once its panel is mapped.
  HostWindows::waitFor(xvfb_->name(), [&](const auto&) {
    return HostWindows::run("DISPLAY=" + xvfb_->name() + " xwininfo -root -tree").find("\"trayer\"") !=
           std::string::npos;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  HostProcess host(displayEnvironment());
  auto docked = HostWindows::waitFor(xvfb_->name(), [](const auto& w) { return w.docked > 0; });
  EXPECT_EQ(docked.docked, 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(HostWindows::on(xvfb_->name()).topLevel.empty());

  // A second copy brings the window out of the tray.
  HostProcess second(displayEnvironment());
  second.waitForLine(std::regex("^Halvix Host is already running: its window is now in front\\.$"));
  EXPECT_EQ(second.wait(), 0);
  auto shown =
      HostWindows::waitFor(xvfb_->name(), [](const auto& w) { return !w.topLevel.empty(); });
  EXPECT_EQ(shown.topLevel, std::vector<std::string>{"820x580"});
  EXPECT_EQ(host.wait(SIGTERM), 0);
  kill(trayPid, SIGTERM);
}

TEST_F(HalvixHostWindowTest, WithoutATrayAConfiguredHostShowsItsWindow) {
  configureAddress("https://relay.test");
  HostProcess host(displayEnvironment());
  auto shown = HostWindows::waitFor(xvfb_->name(), [](const auto& w) { return !w.topLevel.empty(); });
  EXPECT_EQ(shown.topLevel, std::vector<std::string>{"820x580"});
  EXPECT_EQ(host.wait(SIGTERM), 0);
}

// A settings file that is not JSON is kept aside, and the log and the
// window (once) say where.
TEST_F(HalvixHostWindowTest, ADamagedSettingsFileIsKeptAndNamed) {
  fs::create_directories(home_ / "share/org.halvix.app");
  const fs::path settings = home_ / "share/org.halvix.app/user-defaults.json";
  std::ofstream(settings) << R"({"gateway.address": "https:)";
  const fs::path log = home_ / "host-stderr.txt";
  HostProcess host(displayEnvironment(), {}, log);
  const auto kept = settings.string() + ".damaged";
  // The main window and the notice over it.
  auto shown =
      HostWindows::waitFor(xvfb_->name(), [](const auto& w) { return w.topLevel.size() >= 2; });
  EXPECT_EQ(shown.topLevel.size(), 2u);
  EXPECT_EQ(test::readFile(kept), R"({"gateway.address": "https:)");
  const std::string written = test::readFile(log);
  EXPECT_NE(written.find("Halvix Host could not read its settings (the file is not JSON"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("The file was kept as " + kept + ": copy back from it what you need."),
            std::string::npos)
      << written;
  EXPECT_EQ(host.wait(SIGTERM), 0);

  // The next start reads the new file and says nothing.
  HostProcess again(displayEnvironment(), {}, log);
  HostWindows::waitFor(xvfb_->name(), [](const auto& w) { return !w.topLevel.empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(HostWindows::on(xvfb_->name()).topLevel.size(), 1u);
  EXPECT_EQ(again.wait(SIGTERM), 0);
}

TEST_F(HalvixHostWindowTest, HeadlessRunsTheConsoleAndMapsNothing) {
  HostProcess host(displayEnvironment(), {"--headless"});
  host.waitForLine(std::regex("^status: Ready$"));
  HostProcess second(displayEnvironment());
  second.waitForLine(std::regex(
      "^Halvix Host is already running without a window: use the console it was started in\\.$"));
  EXPECT_EQ(second.wait(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto windows = HostWindows::on(xvfb_->name());
  EXPECT_TRUE(windows.topLevel.empty());
  EXPECT_EQ(windows.docked, 0);
  EXPECT_EQ(host.wait(SIGTERM), 0);
}

TEST_F(HalvixHostTest, APairedDeviceIsGreetedWithTheHostsCapabilities) {
  test::FakeRelay relay;
  trustRelay(home_.path(), relay);
  auto env = environment(home_.path());
  env["SSL_CERT_FILE"] = relay.caFile().string();
  HostProcess host(env);
  host.send("address " + relay.origin());
  host.waitForLine(std::regex("^status: Waiting for device$"));
  host.send("pair");
  const std::regex pairingLine("^pairing: halvix://p/[0-9]{8}$");
  std::string line = host.waitForLine(pairingLine);

  // The device pairs as its user would: the code, the link the relay holds
  // for it, the token inside; then it greets the host's desktop endpoint.
  ManualEventLoop loop;
  loop.setWallNow(WallTime::now());
  test::RelayDevicePeer phone(relay, loop, "Phone");
  net::BeastHttpsClient https({.trustedCertificates = relay.caFile()});
  test::BlockingHttpsExchange exchange(https);
  // The relay may file the code a moment after the host shows it.
  std::string link;
  for (int attempt = 0; attempt < 50 && !link.starts_with("halvix://"); ++attempt) {
    // A newer invitation (the device list came in meanwhile) replaces the code.
    if (attempt > 0) line = host.latestLine(pairingLine, 100).value_or(line);
    const std::string text = line.substr(std::string("pairing: ").size());
    ShortPairing::resolve(*ShortPairing::code(text), {*Url::parse(relay.origin())}, exchange, loop.wallNow(),
                          [&](ShortPairing::Resolution r) {
                            if (auto* found = std::get_if<std::string>(&r)) link = *found;
                            if (auto* fault = std::get_if<ConnectionFault>(&r)) link = fault->what();
                            if (auto* bad = std::get_if<DecodeError>(&r)) link = bad->what();
                          });
  }
  ASSERT_TRUE(link.starts_with("halvix://")) << link;
  const RelayPairing pairing = RelayPairing::decode(link, loop.wallNow());
  ASSERT_EQ(phone.request({{"op", "connect"}, {"service", relay.origin()}, {"endpoint", "desktop"},
                           {"hostID", pairing.host.id}, {"pairingToken", pairing.token}})
                .value("ready", false),
            true);
  ASSERT_TRUE(phone.request({{"op", "hello"}, {"endpoint", "desktop"}, {"to", pairing.host.id},
                             {"toEndpoint", "desktop"}, {"pairingToken", pairing.token}, {"wait", false}})
                  .contains("ok"));
  ASSERT_EQ(phone.request({{"op", "accept"}, {"endpoint", "desktop"}, {"expectedKey", toJson(pairing.host.publicKey)},
                           {"timeoutMs", 10000}})
                .value("ok", false),
            true);
  const Json greeting = phone.request({{"op", "receive"}, {"endpoint", "desktop"}, {"timeoutMs", 10000}});
  ASSERT_TRUE(greeting.contains("text")) << greeting.dump();
  const SignalMessage message = decodeJson<SignalMessage>(greeting.at("text").get<std::string>());
  const auto* authenticated = message.get<SignalMessage::Authenticated>();
  ASSERT_NE(authenticated, nullptr) << greeting.dump();
  const HostCapabilities& c = authenticated->capabilities;

  // This host has no display here, no window overview and no Simulator; it
  // offers locked use, and the terminal helper is there when built beside it.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(c.hostName, name[0] != '\0' ? std::string(name) : std::string("Computer"));
  const fs::path helper = fs::path(HX_HALVIX_HOST).parent_path() / "../libexec/halvix/HalvixTerminal";
  EXPECT_EQ(c.remoteTerminalV1, access(helper.c_str(), X_OK) == 0);
  EXPECT_EQ(c.opensMissionControl, false);
  EXPECT_EQ(c.lockedUseV1, true);
  EXPECT_EQ(c.simulatorWindowV1, false);
  EXPECT_EQ(c.manualSimulatorWindowV1, false);
  EXPECT_EQ(c.simulatorHomeButtonV1, false);
  EXPECT_FALSE(c.virtualDisplay);
  EXPECT_EQ(c.liveDisplayResize, false);
  EXPECT_FALSE(c.screenCapture);
  EXPECT_FALSE(c.accessibility);
  EXPECT_FALSE(c.audio);
  EXPECT_EQ(c.sessionResumption, true);
  EXPECT_EQ(c.compressionSelection, true);
  EXPECT_EQ(c.clipboardFiles, true);
  EXPECT_EQ(c.directMediaOnly, true);
  EXPECT_EQ(c.clipboardStreaming, true);
  EXPECT_EQ(c.clipboardFileByteLimit, 33554432);
  EXPECT_EQ(c.interactiveChannelsV2, true);
  std::vector<std::string> codecs{"H264", "VP9", "AV1"};
  if (DesktopHEVC::hardwareEncoderAvailable()) codecs.insert(codecs.begin(), "H265");
  EXPECT_EQ(c.codecs, codecs);
  EXPECT_EQ(c.telemetry, true);
  EXPECT_EQ(c.desktopExperience, true);
  EXPECT_EQ(c.updatePending, false);

  // The channel answers pings.
  phone.request({{"op", "seal"}, {"endpoint", "desktop"}, {"text", R"({"ping":{}})"}});
  const Json pong = phone.request({{"op", "receive"}, {"endpoint", "desktop"}, {"timeoutMs", 10000}});
  ASSERT_TRUE(pong.contains("text")) << pong.dump();
  EXPECT_TRUE(decodeJson<SignalMessage>(pong.at("text").get<std::string>()).is<SignalMessage::Pong>());
  EXPECT_EQ(host.wait(SIGTERM), 0);
}

}  // namespace
}  // namespace hx
