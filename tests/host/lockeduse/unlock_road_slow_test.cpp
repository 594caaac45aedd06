// The whole road of a remote unlock, with every part real: the locked-use
// service as root in its systemd unit's control group, the certification of
// the machine against it (xss-lock starting i3lock when logind locks the
// session), the console user's side as uid 65534 in an audit session of its
// own (the controller, the installed privacy guard, i3lock on Xvfb with the
// unlock PAM module in its stack), logind, systemd and polkit on a stand-in
// system bus, and the remote device: the viewer's desktop link over the test
// relay, its access client and its unlock key in a vault of its own, the
// person's confirmation asked of polkit.
//
// The installed places the programs insist on (/run/halvix, the guard in
// <prefix>/libexec/halvix, the screen-locker setting, i3lock's PAM stack,
// the system bus socket, the user's home) are made in a private mount
// namespace, so nothing of the machine changes: the test runs itself again
// under unshare, in a control group of its own.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "core/base/posix_file.h"
#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "core/protocol/locked_use_certification.h"
#include "core/protocol/locked_use_service.h"
#include "core/protocol/signal_message.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_device.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/screen_locker.h"
#include "platform/lockeduse/system_profile.h"
#include "platform/lockeduse/user_presence.h"
#include "platform/net/websocket.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"
#include "remote/viewer/desktop_link.h"
#include "tests/support/lockeduse/unlock_road.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/x_local_input.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

using test::UnlockRoad;
using test::UserSide;
constexpr uid_t consoleUser = test::kConsoleUser;
const fs::path hostProgram = HX_UNLOCK_ROAD_HOST;
// Where an installation keeps the guard (the mount namespace's copy of
// /usr/local takes it).
const fs::path installedGuard = fs::path(HX_INSTALL_HELPERDIR) / "HalvixPrivacyGuard";
const fs::path socketFolder = LockedUseService::socketFolder;
// Where the certification writes, as an installation has it.
const fs::path systemList = lockeduse::LinuxLockedUseSystem::systemCompatibilityList();

// The remote device: the viewer's link to the computer on a loop of its
// own, with its unlock key in its own vault and polkit (the road's stand-in)
// asking the person before a signature. What the link shows on its status
// line is kept in order.
class Device {
 public:
  explicit Device(fs::path folder)
      : folder_(std::move(folder)),
        key_(crypto::P256PrivateKey::generate()),
        record_(RelayDevice::make("Phone", key_.publicKey(), "")) {}
  ~Device() { close(); }

  const std::string& id() const { return record_.id; }
  const Bytes& relayKey() const { return record_.publicKey; }

  // Opens the viewer on the computer, a paired client of it at the relay.
  void view(test::FakeRelay& relay, const std::string& hostID, const Bytes& hostKey) {
    close();
    record_.hostID = hostID;
    relay.registerClient(record_);
    RelayCredentials credentials{.service = *Url::parse(relay.origin()),
                                 .device = record_,
                                 .privateKey = key_.rawRepresentation(),
                                 .hostPublicKey = hostKey,
                                 .enrollment = std::nullopt,
                                 .pairingSecret = std::nullopt};
    SessionRequest request;
    request.display.logicalWidth = 1280;
    request.display.logicalHeight = 800;
    net::WebSocketOptions sockets;
    sockets.trustedCertificates = relay.caFile();
    runOnAndWait(loop_.loop(), [&] {
      link_ = std::make_unique<DesktopLink>(
          loop_.loop(),
          DesktopLink::Parts{
              .credentials = std::move(credentials),
              .environment = {.sockets = net::makeWebSocketConnector(loop_.loop(), sockets),
                              .pathMonitors = {},
                              .random = [] { return 0.5; },
                              .localModel = std::nullopt},
              .request = request,
              .decoding = decoding_.loop(),
              .present = {},
              .factory = nullptr,
              .terminal = {},
              .unlock =
                  LockedUseClient::Parts{.vault = LocalCredentialVault(folder_ / "Credentials"),
                                         .presence = presence_,
                                         .signing = signing_.loop()}});
      link_->onStatus = [this](const DesktopLink::Status& status) {
        std::lock_guard lock(statusLock_);
        statuses_.push_back(status.text);
        std::cerr << "device: " << status.text << std::endl;
      };
      link_->start();
    });
  }
  void close() {
    runOnAndWait(loop_.loop(), [this] {
      if (!link_) return;
      link_->stop();
      link_.reset();
    });
    std::lock_guard lock(statusLock_);
    statuses_.clear();
  }

  // Takes the statuses shown up to `text`; throws after 60 s without it.
  void waitForStatus(const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      {
        std::lock_guard lock(statusLock_);
        while (!statuses_.empty()) {
          const std::string next = statuses_.front();
          statuses_.pop_front();
          if (next == text) return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the device never showed \"" + text + "\"");
  }

  // What the viewer's person sees and does.
  DesktopLink::AccessFlags flags() {
    return onLink([](DesktopLink& l) { return l.accessFlags(); });
  }
  bool privateSession() {
    return onLink([](DesktopLink& l) { return l.privateSession(); });
  }
  DesktopLink::Status status() {
    return onLink([](DesktopLink& l) { return l.status(); });
  }
  void answerPrompt(bool unlock) {
    onLink([unlock](DesktopLink& l) {
      l.answerUnlockPrompt(unlock);
      return 0;
    });
  }
  void lock() {
    onLink([](DesktopLink& l) {
      l.lock();
      return 0;
    });
  }

 private:
  template <class F>
  std::invoke_result_t<F, DesktopLink&> onLink(F f) {
    std::invoke_result_t<F, DesktopLink&> result{};
    runOnAndWait(loop_.loop(), [&] { result = f(*link_); });
    return result;
  }

  fs::path folder_;
  crypto::P256PrivateKey key_;
  RelayDevice record_;
  // The confirmation outlives the thread that asks it.
  lockeduse::PolkitUserPresence presence_;
  LoopThread signing_{"device-unlock"};
  LoopThread decoding_{"device-decode"};
  LoopThread loop_{"device"};
  std::unique_ptr<DesktopLink> link_;
  std::mutex statusLock_;
  std::deque<std::string> statuses_;
};


bool eventually(const std::function<bool()>& done) { return test::eventuallyWithin30s(done); }

// The console user's side: the host program with the controller.
std::unique_ptr<UserSide> startUserSide(UnlockRoad& road, const Device& device) {
  Json settings{{"relay", road.relay.origin()},
                {"ca", (road.home() / "relay-ca.pem").string()},
                {"device", device.id()},
                {"deviceKey", base64Encode(device.relayKey())},
                {"folder", (road.home() / "host").string()},
                {"display", road.xvfb.name()},
                {"guard", installedGuard.string()},
                {"socket", (socketFolder / LockedUseService::serviceName).string()}};
  return std::make_unique<UserSide>(
      std::vector<std::string>{hostProgram.string(), dumpJson(settings)},
      std::vector<std::string>{"DISPLAY=" + road.xvfb.name(), "HOME=" + road.home().string(),
                               "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"});
}


// Presses Return through XTEST, as a user at the keyboard would for i3lock.
void pressReturn(const std::string& display) {
  auto keys = input::XTestEventSink::open(display);
  for (const bool down : {true, false})
    keys->post(input::KeyChanged{.keysym = 0xff0d, .down = down});
}

std::vector<LockedUseCertification> listed() {
  return decodeJson<std::vector<LockedUseCertification>>(readWholeFile(systemList).value_or("[]"));
}

void runTheRoad(const fs::path& cgroup) {
  UnlockRoad road(cgroup, {.hostProgram = hostProgram});

  // Root certifies the machine: one unlock through i3lock's stack, locked
  // by logind, as the session's xss-lock starts i3lock for it.
  ASSERT_FALSE(fs::exists(systemList));
  {
    auto sessionLocker = road.startSessionLocker();
    const auto [status, output] = road.certify();
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("certified: "), std::string::npos) << output;
    EXPECT_FALSE(road.lockerRuns()) << "the screen was unlocked before: it is left unlocked";
    const auto entries = listed();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].osBuild, lockeduse::osBuild());
    EXPECT_EQ(entries[0].displayProfile,
              lockeduse::displayProfile(*display::RandrDisplayServer::open(road.xvfb.name())));
    EXPECT_EQ(entries[0].componentVersion, 1);
    EXPECT_NE(entries[0].evidence.find("--certify"), std::string::npos) << entries[0].evidence;
    struct stat info {};
    ASSERT_EQ(stat(systemList.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // Once more: the same machine is listed once.
    const auto [again, secondOutput] = road.certify();
    EXPECT_EQ(again, 0) << secondOutput;
    EXPECT_NE(secondOutput.find("already certified: "), std::string::npos) << secondOutput;
    EXPECT_EQ(listed().size(), 1u);
    sessionLocker->terminate();
  }

  test::TempFolder deviceFolder;
  Device device(deviceFolder.path());
  auto host = startUserSide(road, device);
  const Json ready = host->waitFor("ready");
  const std::string hostID = ready.at("hostID").get<std::string>();
  const Bytes hostKey = *base64Decode(ready.at("hostKey").get<std::string>());
  // The written list makes the computer one that offers remote unlock.
  EXPECT_NE(ready.value("reason", ""), LockedUseCertification::unsupportedReason);
  host->send({{"op", "enable"}});
  EXPECT_EQ(host->waitFor("done").value("reason", ""), "On. Approved devices only.");
  road.relay.control({{"op", "send"},
                      {"device", hostID},
                      {"message", {{"type", "devices"}, {"devices", Json::array()}}}});

  // The viewer reaches the unlocked computer: it registers its key and asks
  // for the session at once; the user at the computer approves the device.
  device.view(road.relay, hostID, hostKey);
  device.waitForStatus(DesktopLink::kStarting);
  EXPECT_EQ(host->waitFor("registered").value("device", ""), device.id());
  host->send({{"op", "approve"}, {"device", device.id()}});
  EXPECT_EQ(host->waitFor("done").value("reason", ""), "On. Approved devices only.");
  device.close();

  // The user locks with i3lock.
  host->send({{"op", "lock"}});
  host->waitFor("done");
  ASSERT_TRUE(eventually([&] { return road.lockerRuns(); })) << "i3lock did not start";

  // With the device's question refused at polkit: "Verification failed.",
  // the unlock is cancelled and i3lock stays.
  road.allowActions(false);
  device.view(road.relay, hostID, hostKey);
  device.waitForStatus("Computer locked");
  device.answerPrompt(true);
  device.waitForStatus("Verification failed.");
  host->waitForPhase("awaitingAuthentication");
  host->waitForPhase("locked");
  EXPECT_TRUE(road.lockerRuns()) << "a refused verification unlocked";
  road.allowActions(true);

  // The viewer finds it locked and asks; "Unlock and connect", confirmed at
  // polkit: the guard curtains, the permit is armed, the guard's Return
  // reaches i3lock, whose stack asks the service and passes. The computer
  // starts the session behind its curtain.
  device.view(road.relay, hostID, hostKey);
  device.waitForStatus("Computer locked");
  EXPECT_EQ(device.flags(),
            (DesktopLink::AccessFlags{.showUnlockPrompt = true, .supportsLock = true}));
  device.answerPrompt(true);
  EXPECT_FALSE(device.flags().showUnlockPrompt);
  device.waitForStatus("Connecting…");
  EXPECT_TRUE(device.privateSession());
  host->waitFor("desktop");
  EXPECT_TRUE(eventually([&] { return !road.lockerRuns(); })) << "i3lock still runs";
  host->waitForPhase("privateSession");

  // Typing on the computer's own keyboard ends the private session: locked
  // again, and the service blocks remote unlock until a local one.
  const std::size_t beforeTyping = host->seen.size();
  test::XLocalInput(road.xvfb.name()).type(38);
  host->waitForPhase("localUnlockRequired");
  // The relock is over (guard gone, screen seen locked) before the device
  // looks: until then a locker that is still starting leaves the screen
  // unlocked for a moment.
  host->waitForSince(beforeTyping, "locked");
  EXPECT_TRUE(eventually([&] { return road.lockerRuns(); })) << "i3lock did not come back";
  EXPECT_EQ(road.policy().value("blocked", false), true);
  device.view(road.relay, hostID, hostKey);
  device.waitForStatus("Unlock the computer first.");

  // The user unlocks at the computer (i3lock ends as after their password;
  // this stack takes none), restores remote unlock and locks again; the
  // next remote unlock passes.
  for (pid_t pid : road.locker().runningFor(consoleUser, road.xvfb.name())) kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return !road.lockerRuns(); }));
  host->send({{"op", "restore"}});
  EXPECT_EQ(host->waitFor("done").value("reason", ""), "On. Approved devices only.");
  EXPECT_EQ(road.policy().value("blocked", true), false);
  host->send({{"op", "lock"}});
  host->waitFor("done");
  ASSERT_TRUE(eventually([&] { return road.lockerRuns(); })) << "i3lock did not start again";
  device.view(road.relay, hostID, hostKey);
  device.waitForStatus("Computer locked");
  device.answerPrompt(true);
  device.waitForStatus("Connecting…");
  EXPECT_TRUE(eventually([&] { return !road.lockerRuns(); }))
      << "i3lock still runs after the second unlock";
  host->waitForPhase("privateSession");

  // "Lock computer": i3lock is back, the guard said so, and the viewer
  // disconnected.
  device.lock();
  device.waitForStatus(DesktopLink::kLocked);
  EXPECT_EQ(device.status().phase, DesktopConnectionState::Phase::needsAttention);
  // On a loaded machine i3lock may be between two starts here (one that
  // could not grab the keyboard yet ends and is started again).
  EXPECT_TRUE(eventually([&] { return road.lockerRuns(); }))
      << "i3lock did not come back after \"Lock computer\"";
  host->waitFor("locked");
  host->waitForPhase("locked");

  // Return without an armed permit gets nowhere past pam_deny.
  pressReturn(road.xvfb.name());
  // i3lock asks PAM at once; its refusal leaves it running.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(road.lockerRuns()) << "i3lock let an unarmed Return in";

  // Locked from the device, the computer can be unlocked from it again.
  device.view(road.relay, hostID, hostKey);
  device.waitForStatus("Computer locked");
  EXPECT_TRUE(device.flags().showUnlockPrompt);
}

// A certification that cannot pass names the step that failed and writes
// no list.
void certificationFails(const fs::path& cgroup, UnlockRoad::Options options,
                        const std::string& failure) {
  UnlockRoad road(cgroup, options);
  auto sessionLocker = road.startSessionLocker();
  const auto [status, output] = road.certify();
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("certification failed at " + failure), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(systemList));
  sessionLocker->terminate();
}

TEST(
    UnlockRoad,
    ACertifiedMachinesDeviceUnlocksThroughTheGuardAndThePamModuleAndLocalInputBlocksItUntilRestored) {
  test::runInsideNamespaces(hostProgram, runTheRoad);
}

// i3lock's stack without the unlock module never takes the permit.
TEST(UnlockRoad, CertificationFailsAtUnlockWhenTheLockersStackLacksTheModule) {
  test::runInsideNamespaces(hostProgram, [](const fs::path& cgroup) {
    certificationFails(cgroup, {.hostProgram = hostProgram, .moduleInStack = false}, "unlock: ");
  });
}

TEST(UnlockRoad, CertificationFailsAtServiceWhenTheServiceIsStopped) {
  test::runInsideNamespaces(hostProgram, [](const fs::path& cgroup) {
    certificationFails(cgroup, {.hostProgram = hostProgram, .service = false}, "service: ");
  });
}

}  // namespace
}  // namespace hx
