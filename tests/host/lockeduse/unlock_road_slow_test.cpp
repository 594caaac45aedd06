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
#include "tests/support/relay/fake_relay.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/x_local_input.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

constexpr uid_t consoleUser = 65534;
constexpr const char* insideVariable = "HX_UNLOCK_ROAD_CGROUP";
const fs::path i3lock = "/usr/bin/i3lock";
const fs::path xssLock = "/usr/bin/xss-lock";
const fs::path pamDeny = "/usr/lib/x86_64-linux-gnu/security/pam_deny.so";
const fs::path hostProgram = HX_UNLOCK_ROAD_HOST;
const fs::path serviceProgram = HX_LOCKEDUSE_PROGRAM;
const fs::path guardProgram = HX_PRIVACY_GUARD_PROGRAM;
// Where an installation keeps the guard and the locker setting (the mount
// namespace's copy of /usr/local takes them).
const fs::path installedGuard = fs::path(HX_INSTALL_HELPERDIR) / "HalvixPrivacyGuard";
const fs::path lockerSetting = lockeduse::ScreenLocker::settingPath();
const fs::path socketFolder = LockedUseService::socketFolder;
// Where the certification writes, as an installation has it.
const fs::path systemList = lockeduse::LinuxLockedUseSystem::systemCompatibilityList();

fs::path selfProgram() { return fs::read_symlink("/proc/self/exe"); }

void check(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void writeFile(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// The cgroup2 hierarchy's mount point, from this process's mount table.
std::optional<fs::path> cgroup2Mount() {
  std::istringstream mounts(test::readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line);
    std::string skip, point;
    fields >> skip >> skip >> skip >> skip >> point;
    return fs::path(point);
  }
  return std::nullopt;
}

// What keeps this machine from running the road, if anything.
std::optional<std::string> missingPart() {
  if (geteuid() != 0) return "the locked-use service runs as root";
  for (const fs::path& program :
       {i3lock, xssLock, pamDeny, fs::path("/usr/bin/unshare"), fs::path("/etc/pam.d/i3lock")}) {
    if (!fs::exists(program)) return program.string() + " is not installed";
  }
  if (!test::XvfbDisplay::available()) return "Xvfb is not installed";
  if (!test::StandInSystemBus::available()) return test::StandInSystemBus::missingReason;
  if (!cgroup2Mount()) return "no cgroup2 hierarchy to place the service in its unit";
  if (auto why = test::unreachableByOtherUsers(hostProgram)) return *why;
  if (auto fault = lockeduse::installedChainFault(hostProgram, 0))
    return "the host side must be root's: " + *fault;
  return std::nullopt;
}

// A process of the console user's side, speaking JSON lines.
class UserSide {
 public:
  // Runs `argv` as the console user in a new audit session, with `environment`.
  UserSide(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int in[2];
    int out[2];
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0, "pipes");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      // Setting the login user starts a new audit session, which the
      // children (the guard, i3lock) inherit.
      const int loginuid = open("/proc/self/loginuid", O_WRONLY);
      if (loginuid < 0 || write(loginuid, "65534", 5) != 5) _exit(120);
      close(loginuid);
      if (setgroups(0, nullptr) != 0 || setgid(consoleUser) != 0 || setuid(consoleUser) != 0)
        _exit(121);
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~UserSide() {
    // What came but was not waited for, to follow a road that stopped.
    pollfd p{fromChild_, POLLIN, 0};
    char chunk[4096];
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
    if (!buffered_.empty()) std::cerr << "user side, unread: " << buffered_ << std::endl;
    send({{"op", "quit"}});
    close(toChild_);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(fromChild_);
  }

  // Asks the process to end (the destructor waits for it).
  void terminate() { kill(pid_, SIGTERM); }

  void send(const Json& command) {
    const std::string line = dumpJson(command) + "\n";
    static_cast<void>(write(toChild_, line.data(), line.size()));
  }

  // The next event whose "event" is `name`, with everything before it kept
  // in `seen`; throws after 60 s.
  Json waitFor(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        const Json event = parseJson(buffered_.substr(0, newline));
        buffered_.erase(0, newline + 1);
        seen.push_back(event);
        // The host's events go to the test's log, to follow the road.
        std::cerr << "user side: " << event.dump() << std::endl;
        if (event.value("event", "") == "phase") phase_ = event.value("phase", "");
        if (event.value("event", "") == name) return event;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fromChild_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("no \"" + name + "\" from the user's side");
      }
      char chunk[4096];
      const ssize_t n = read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the user's side ended before \"" + name + "\"");
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits until the unlock lifecycle's latest phase is `phase`.
  void waitForPhase(const std::string& phase) {
    while (phase_ != phase) waitFor("phase");
  }
  // Waits for `name` unless it is among the events seen after the first
  // `from`.
  void waitForSince(std::size_t from, const std::string& name) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].value("event", "") == name) return;
    }
    waitFor(name);
  }
  bool sawEvent(const std::string& name) const {
    for (const auto& e : seen)
      if (e.value("event", "") == name) return true;
    return false;
  }

  std::vector<Json> seen;

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
  std::string phase_;
};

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

// Waits up to 30 s for `done`, looking every 50 ms.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class UnlockRoad {
 public:
  struct Options {
    // i3lock's stack holds the unlock module before its usual refusal.
    bool moduleInStack = true;
    bool service = true;
  };

  UnlockRoad(fs::path cgroup, Options options) : cgroup_(std::move(cgroup)) {
    privateMounts(options.moduleInStack);
    bus_.addSession("c1", "seat0", consoleUser, true);
    bus_.addSystemdManager(std::string(LockedUseService::daemonUnitName), "enabled");
    bus_.addPolicyKit();
    allowActions(true);
    fs::create_directories("/run/dbus");
    fs::create_symlink(bus_.socketPath(), "/run/dbus/system_bus_socket");
    writeTestMode();
    if (options.service) startService();
  }
  ~UnlockRoad() {
    if (service_ > 0) {
      kill(service_, SIGTERM);
      waitpid(service_, nullptr, 0);
    }
    // The lockers the road left behind.
    for (pid_t pid : locker().runningFor(consoleUser, xvfb.name())) kill(pid, SIGKILL);
    // The road's folder goes too, once nothing is mounted inside it.
    umount2("/usr/local", MNT_DETACH);
    umount2((temp_ / "usr-local").c_str(), MNT_DETACH);
  }

  // What starts the locker when logind locks the console session, as a
  // session of the console user runs it.
  std::unique_ptr<UserSide> startSessionLocker() {
    return std::make_unique<UserSide>(
        std::vector<std::string>{xssLock.string(), "--session", "c1", "--", i3lock.string(), "-n"},
        std::vector<std::string>{"DISPLAY=" + xvfb.name(), "HOME=" + home_.string(),
                                 "PATH=/usr/bin:/bin"});
  }

  // The certification as root runs it; its exit status and what it printed.
  std::pair<int, std::string> certify() {
    int status = 0;
    const std::string output =
        test::runCommand(shellQuoted(serviceProgram.string()) + " --certify --test-mode " +
                             shellQuoted((temp_ / "test-mode.json").string()) + " 2>&1",
                         &status);
    return {status, output};
  }

  // What polkit confirms: the host's two questions, and the device's
  // unlock question when `verify`.
  void allowActions(bool verify) {
    std::vector<std::string> actions{
        std::string(lockeduse::PolkitUserPresence::approveDeviceAction),
        std::string(lockeduse::PolkitUserPresence::restoreAction)};
    if (verify) actions.emplace_back(lockeduse::PolkitUserPresence::verifyUnlockAction);
    bus_.allowActions(actions);
  }

  lockeduse::ScreenLocker locker() const { return lockeduse::ScreenLocker{i3lock, {}}; }
  bool lockerRuns() const { return !locker().runningFor(consoleUser, xvfb.name()).empty(); }
  Json policy() const {
    return parseJson(readWholeFile(socketFolder / "locked-use" / "devices.json").value_or("null"));
  }

  // The console user's side: the host program with the controller.
  std::unique_ptr<UserSide> startUserSide(const Device& device) {
    Json settings{{"relay", relay.origin()},
                  {"ca", (home_ / "relay-ca.pem").string()},
                  {"device", device.id()},
                  {"deviceKey", base64Encode(device.relayKey())},
                  {"folder", (home_ / "host").string()},
                  {"display", xvfb.name()},
                  {"guard", installedGuard.string()},
                  {"socket", (socketFolder / LockedUseService::serviceName).string()}};
    return std::make_unique<UserSide>(
        std::vector<std::string>{hostProgram.string(), dumpJson(settings)},
        std::vector<std::string>{"DISPLAY=" + xvfb.name(), "HOME=" + home_.string(),
                                 "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"});
  }

  test::XvfbDisplay xvfb;
  test::FakeRelay relay;

 private:
  // /run, /usr/local, i3lock's PAM stack and the password file of this
  // namespace only.
  void privateMounts(bool moduleInStack) {
    std::filesystem::permissions(temp_.path(), fs::perms(0755));
    check(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
    check(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "a private /run");
    const fs::path layers = temp_ / "usr-local";
    fs::create_directory(layers);
    check(mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") == 0,
          "room for /usr/local's changes");
    fs::create_directories(layers / "upper");
    fs::create_directories(layers / "work");
    fs::permissions(layers / "upper", fs::perms(0755));
    const std::string overlay = "lowerdir=/usr/local,upperdir=" + (layers / "upper").string() +
                                ",workdir=" + (layers / "work").string();
    check(mount("overlay", "/usr/local", "overlay", 0, overlay.c_str()) == 0,
          "a private /usr/local");

    for (const fs::path& folder : {installedGuard.parent_path().parent_path(),
                                   installedGuard.parent_path(), lockerSetting.parent_path()}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0755));
    }
    fs::copy_file(guardProgram, installedGuard);
    fs::permissions(installedGuard, fs::perms(0755));
    writeFile(lockerSetting, "{\"program\": \"/usr/bin/i3lock\", \"arguments\": []}\n",
              fs::perms(0644));

    // i3lock's stack: the unlock module, then the usual refusal.
    const std::string unlockRule =
        "auth sufficient " + std::string(HX_PAM_MODULE) + " service=i3lock socket=" +
        (socketFolder / LockedUseService::authorizationServiceName).string() +
        " server_uid=0 locker=" + i3lock.string() + "\n";
    writeFile(temp_ / "i3lock",
              (moduleInStack ? unlockRule : "") + "auth required " + pamDeny.string() + "\n",
              fs::perms(0644));
    check(mount((temp_ / "i3lock").c_str(), "/etc/pam.d/i3lock", nullptr, MS_BIND, nullptr) == 0,
          "i3lock's stack");

    // The console user gets a home of its own (nobody's is /nonexistent).
    home_ = temp_ / "home";
    fs::create_directories(home_ / "host");
    fs::copy_file(relay.caFile(), home_ / "relay-ca.pem");
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      check(lchown(entry.path().c_str(), consoleUser, consoleUser) == 0, "the home's owner");
    }
    check(chown(home_.c_str(), consoleUser, consoleUser) == 0, "the home's owner");
    fs::permissions(home_, fs::perms(0700));
    std::string passwd = test::readFile("/etc/passwd");
    passwd = std::regex_replace(
        passwd, std::regex("^(nobody:[^:]*:65534:[^:]*:[^:]*:)[^:]*:", std::regex::multiline),
        "$1" + home_.string() + ":");
    writeFile(temp_ / "passwd", passwd, fs::perms(0644));
    check(mount((temp_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0,
          "the password file");
  }

  // The service's test mode: remote unlock off, the compatibility lists
  // where an installation has them (none yet), the module of this build.
  void writeTestMode() {
    fs::create_directory(socketFolder);
    fs::permissions(socketFolder, fs::perms(0755));
    const Json settings{
        {"folder", socketFolder.string()},     {"host", hostProgram.string()},
        {"guard", installedGuard.string()},    {"lockers", Json::array({i3lock.string()})},
        {"consoleUser", consoleUser},          {"lockCommand", Json::array({"/bin/true"})},
        {"module", std::string(HX_PAM_MODULE)}};
    writeFile(temp_ / "test-mode.json", dumpJson(settings), fs::perms(0600));
  }

  // The service in its unit's control group, which is how the guard and the
  // host know it from a process of another root program.
  void startService() {
    const fs::path unit = cgroup_ / "system.slice" / LockedUseService::daemonUnitName;
    fs::create_directories(unit);
    const std::string procs = (unit / "cgroup.procs").string();
    const std::string mode = (temp_ / "test-mode.json").string();
    service_ = fork();
    if (service_ == 0) {
      const int fd = open(procs.c_str(), O_WRONLY);
      if (fd < 0 || write(fd, "0", 1) != 1) _exit(120);
      close(fd);
      execl(serviceProgram.c_str(), serviceProgram.c_str(), "--test-mode", mode.c_str(), nullptr);
      _exit(127);
    }
    for (const auto* service : {&LockedUseService::serviceName, &LockedUseService::guardServiceName,
                                &LockedUseService::authorizationServiceName}) {
      if (!eventually([&] { return fs::exists(socketFolder / *service); })) {
        throw std::runtime_error("the service did not listen");
      }
    }
  }

  fs::path cgroup_;
  // The service trusts only root's files in root's folders.
  test::TempFolder temp_{test::binaryDir() / "test-folders"};
  fs::path home_;
  test::StandInSystemBus bus_{test::StandInSystemBus::Options{.everyUser = true}};
  pid_t service_ = -1;
};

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
  UnlockRoad road(cgroup, {});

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
  auto host = road.startUserSide(device);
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

// Runs `road` again in private mount and control-group namespaces, in a
// control group of its own, and passes on its outcome.
void runInsideNamespaces(const std::function<void(const fs::path&)>& road) {
  if (auto missing = missingPart()) GTEST_SKIP() << *missing;
  if (const char* cgroup = std::getenv(insideVariable)) {
    // Inside the private namespaces.
    try {
      road(cgroup);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    return;
  }
  const fs::path cgroup = *cgroup2Mount() / ("halvix-unlock-road-" + std::to_string(getpid()));
  if (!fs::create_directory(cgroup)) GTEST_SKIP() << "cannot make the control group " << cgroup;
  const std::string filter =
      std::string("--gtest_filter=") +
      ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  int status = 0;
  const std::string output =
      test::runCommand("echo $$ > " + shellQuoted((cgroup / "cgroup.procs").string()) + " && " +
                           insideVariable + "=" + shellQuoted(cgroup.string()) +
                           " exec /usr/bin/unshare --mount --propagation private --cgroup " +
                           shellQuoted(selfProgram().string()) + " " + filter + " 2>&1",
                       &status);
  // Whatever the road left running goes with its control group.
  if (fs::exists(cgroup / "cgroup.kill")) std::ofstream(cgroup / "cgroup.kill") << "1";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::error_code ignored;
  for (int i = 0; i < 50; ++i) {
    fs::remove(cgroup / "system.slice" / LockedUseService::daemonUnitName, ignored);
    fs::remove(cgroup / "system.slice", ignored);
    if (fs::remove(cgroup, ignored)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 0) << output;
  if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
}

TEST(
    UnlockRoad,
    ACertifiedMachinesDeviceUnlocksThroughTheGuardAndThePamModuleAndLocalInputBlocksItUntilRestored) {
  runInsideNamespaces(runTheRoad);
}

// i3lock's stack without the unlock module never takes the permit.
TEST(UnlockRoad, CertificationFailsAtUnlockWhenTheLockersStackLacksTheModule) {
  runInsideNamespaces([](const fs::path& cgroup) {
    certificationFails(cgroup, {.moduleInStack = false}, "unlock: ");
  });
}

TEST(UnlockRoad, CertificationFailsAtServiceWhenTheServiceIsStopped) {
  runInsideNamespaces(
      [](const fs::path& cgroup) { certificationFails(cgroup, {.service = false}, "service: "); });
}

}  // namespace
}  // namespace hx
