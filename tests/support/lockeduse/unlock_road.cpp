#include "tests/support/lockeduse/unlock_road.h"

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
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base/posix_file.h"
#include "core/codec/shell_quote.h"
#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/user_presence.h"
#include "tests/support/test_paths.h"

namespace hx::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* insideVariable = "HX_UNLOCK_ROAD_CGROUP";
const fs::path i3lock = "/usr/bin/i3lock";
const fs::path xssLock = "/usr/bin/xss-lock";
const fs::path pamDeny = "/usr/lib/x86_64-linux-gnu/security/pam_deny.so";
const fs::path serviceProgram = HX_LOCKEDUSE_PROGRAM;
const fs::path guardProgram = HX_PRIVACY_GUARD_PROGRAM;
// Where an installation keeps the guard and the locker setting (the mount
// namespace's copy of /usr/local takes them).
const fs::path installedGuard = fs::path(HX_INSTALL_HELPERDIR) / "HalvixPrivacyGuard";
const fs::path socketFolder = LockedUseService::socketFolder;

fs::path lockerSetting() { return lockeduse::ScreenLocker::settingPath(); }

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
  std::istringstream mounts(readFile("/proc/self/mountinfo"));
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

}  // namespace

std::optional<std::string> unlockRoadMissing(const fs::path& hostProgram) {
  if (geteuid() != 0) return "the locked-use service runs as root";
  for (const fs::path& program :
       {i3lock, xssLock, pamDeny, fs::path("/usr/bin/unshare"), fs::path("/etc/pam.d/i3lock")}) {
    if (!fs::exists(program)) return program.string() + " is not installed";
  }
  if (!XvfbDisplay::available()) return "Xvfb is not installed";
  if (!StandInSystemBus::available()) return StandInSystemBus::missingReason;
  if (!cgroup2Mount()) return "no cgroup2 hierarchy to place the service in its unit";
  if (auto why = unreachableByOtherUsers(hostProgram)) return *why;
  if (auto fault = lockeduse::installedChainFault(hostProgram, 0))
    return "the host side must be root's: " + *fault;
  return std::nullopt;
}

bool eventuallyWithin30s(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

void runInsideNamespaces(const fs::path& hostProgram, const std::function<void(const fs::path&)>& road) {
  if (auto missing = unlockRoadMissing(hostProgram)) GTEST_SKIP() << *missing;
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
      runCommand("echo $$ > " + shellQuoted((cgroup / "cgroup.procs").string()) + " && " + insideVariable + "=" +
                     shellQuoted(cgroup.string()) + " exec /usr/bin/unshare --mount --propagation private --cgroup " +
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

UserSide::UserSide(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   bool ownSession) {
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
    if (ownSession) {
      const int loginuid = open("/proc/self/loginuid", O_WRONLY);
      if (loginuid < 0 || write(loginuid, "65534", 5) != 5) _exit(120);
      close(loginuid);
    }
    if (setgroups(0, nullptr) != 0 || setgid(kConsoleUser) != 0 || setuid(kConsoleUser) != 0) _exit(121);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
}

UserSide::~UserSide() {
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

void UserSide::terminate() { kill(pid_, SIGTERM); }

void UserSide::send(const Json& command) {
  const std::string line = dumpJson(command) + "\n";
  static_cast<void>(write(toChild_, line.data(), line.size()));
}

Json UserSide::waitFor(const std::string& name) {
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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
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

void UserSide::waitForPhase(const std::string& phase) {
  while (phase_ != phase) waitFor("phase");
}

void UserSide::waitForSince(std::size_t from, const std::string& name) {
  for (std::size_t i = from; i < seen.size(); ++i) {
    if (seen[i].value("event", "") == name) return;
  }
  waitFor(name);
}

bool UserSide::sawEvent(const std::string& name) const {
  for (const auto& e : seen)
    if (e.value("event", "") == name) return true;
  return false;
}

UnlockRoad::UnlockRoad(fs::path cgroup, Options options)
    : cgroup_(std::move(cgroup)),
      temp_(binaryDir() / "test-folders"),
      bus_(StandInSystemBus::Options{.everyUser = true}) {
  privateMounts(options.moduleInStack);
  bus_.addSession("c1", "seat0", kConsoleUser, true);
  bus_.addSystemdManager(std::string(LockedUseService::daemonUnitName), "enabled");
  bus_.addPolicyKit();
  allowActions(true);
  fs::create_directories("/run/dbus");
  fs::create_symlink(bus_.socketPath(), "/run/dbus/system_bus_socket");
  writeTestMode(options.hostProgram);
  if (options.service) startService();
}

UnlockRoad::~UnlockRoad() {
  if (service_ > 0) {
    kill(service_, SIGTERM);
    waitpid(service_, nullptr, 0);
  }
  // The lockers the road left behind.
  for (pid_t pid : locker().runningFor(kConsoleUser, xvfb.name())) kill(pid, SIGKILL);
  // The road's folder goes too, once nothing is mounted inside it.
  umount2("/usr/local", MNT_DETACH);
  umount2((temp_ / "usr-local").c_str(), MNT_DETACH);
}

std::unique_ptr<UserSide> UnlockRoad::startSessionLocker() {
  return std::make_unique<UserSide>(
      std::vector<std::string>{xssLock.string(), "--session", "c1", "--", i3lock.string(), "-n"},
      std::vector<std::string>{"DISPLAY=" + xvfb.name(), "HOME=" + home_.string(), "PATH=/usr/bin:/bin"});
}

std::pair<int, std::string> UnlockRoad::certify() {
  int status = 0;
  const std::string output = runCommand(shellQuoted(serviceProgram.string()) + " --certify --test-mode " +
                                            shellQuoted((temp_ / "test-mode.json").string()) + " 2>&1",
                                        &status);
  return {status, output};
}

void UnlockRoad::certifyOrThrow() {
  auto sessionLocker = startSessionLocker();
  const auto [status, output] = certify();
  sessionLocker->terminate();
  if (status != 0) throw std::runtime_error("the certification failed: " + output);
}

void UnlockRoad::allowActions(bool verify) {
  std::vector<std::string> actions{std::string(lockeduse::PolkitUserPresence::approveDeviceAction),
                                   std::string(lockeduse::PolkitUserPresence::restoreAction)};
  if (verify) actions.emplace_back(lockeduse::PolkitUserPresence::verifyUnlockAction);
  bus_.allowActions(actions);
}

lockeduse::ScreenLocker UnlockRoad::locker() const { return lockeduse::ScreenLocker{i3lock, {}}; }

bool UnlockRoad::lockerRuns() const { return !locker().runningFor(kConsoleUser, xvfb.name()).empty(); }

Json UnlockRoad::policy() const {
  return parseJson(readWholeFile(socketFolder / "locked-use" / "devices.json").value_or("null"));
}

fs::path UnlockRoad::userFolder(const std::string& folder) const {
  const fs::path made = home_ / folder;
  fs::create_directories(made);
  for (fs::path at = made; at != home_; at = at.parent_path()) {
    check(chown(at.c_str(), kConsoleUser, kConsoleUser) == 0, "the folder's owner");
  }
  return made;
}

void UnlockRoad::startConsoleSession() {
  const int loginuid = open("/proc/self/loginuid", O_WRONLY);
  const std::string id = std::to_string(kConsoleUser);
  const bool set = loginuid >= 0 && write(loginuid, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  if (loginuid >= 0) close(loginuid);
  check(set, "the console user's audit session");
}

void UnlockRoad::install(const fs::path& program, const fs::path& installed) {
  fs::create_directories(installed.parent_path());
  for (fs::path at = installed.parent_path(); at != "/usr/local" && at != "/"; at = at.parent_path()) {
    fs::permissions(at, fs::perms(0755));
  }
  fs::copy_file(program, installed, fs::copy_options::overwrite_existing);
  fs::permissions(installed, fs::perms(0755));
}

// /run, /usr/local, i3lock's PAM stack and the password file of this
// namespace only.
void UnlockRoad::privateMounts(bool moduleInStack) {
  fs::permissions(temp_.path(), fs::perms(0755));
  check(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  check(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "a private /run");
  const fs::path layers = temp_ / "usr-local";
  fs::create_directory(layers);
  check(mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") == 0, "room for /usr/local's changes");
  fs::create_directories(layers / "upper");
  fs::create_directories(layers / "work");
  fs::permissions(layers / "upper", fs::perms(0755));
  const std::string overlay = "lowerdir=/usr/local,upperdir=" + (layers / "upper").string() +
                              ",workdir=" + (layers / "work").string();
  check(mount("overlay", "/usr/local", "overlay", 0, overlay.c_str()) == 0, "a private /usr/local");

  for (const fs::path& folder :
       {installedGuard.parent_path().parent_path(), installedGuard.parent_path(), lockerSetting().parent_path()}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  fs::copy_file(guardProgram, installedGuard);
  fs::permissions(installedGuard, fs::perms(0755));
  writeFile(lockerSetting(), "{\"program\": \"/usr/bin/i3lock\", \"arguments\": []}\n", fs::perms(0644));

  // i3lock's stack: the unlock module, then the usual refusal.
  const std::string unlockRule = "auth sufficient " + std::string(HX_PAM_MODULE) + " service=i3lock socket=" +
                                 (socketFolder / LockedUseService::authorizationServiceName).string() +
                                 " server_uid=0 locker=" + i3lock.string() + "\n";
  writeFile(temp_ / "i3lock", (moduleInStack ? unlockRule : "") + "auth required " + pamDeny.string() + "\n",
            fs::perms(0644));
  check(mount((temp_ / "i3lock").c_str(), "/etc/pam.d/i3lock", nullptr, MS_BIND, nullptr) == 0, "i3lock's stack");

  // The console user gets a home of its own (nobody's is /nonexistent).
  home_ = temp_ / "home";
  fs::create_directories(home_ / "host");
  fs::copy_file(relay.caFile(), home_ / "relay-ca.pem");
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    check(lchown(entry.path().c_str(), kConsoleUser, kConsoleUser) == 0, "the home's owner");
  }
  check(chown(home_.c_str(), kConsoleUser, kConsoleUser) == 0, "the home's owner");
  fs::permissions(home_, fs::perms(0700));
  std::string passwd = readFile("/etc/passwd");
  passwd = std::regex_replace(passwd, std::regex("^(nobody:[^:]*:65534:[^:]*:[^:]*:)[^:]*:", std::regex::multiline),
                              "$1" + home_.string() + ":");
  writeFile(temp_ / "passwd", passwd, fs::perms(0644));
  check(mount((temp_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0, "the password file");
}

// The service's test mode: remote unlock off, the compatibility lists
// where an installation has them (none yet), the module of this build.
void UnlockRoad::writeTestMode(const fs::path& hostProgram) {
  fs::create_directory(socketFolder);
  fs::permissions(socketFolder, fs::perms(0755));
  const Json settings{{"folder", socketFolder.string()},  {"host", hostProgram.string()},
                      {"guard", installedGuard.string()}, {"lockers", Json::array({i3lock.string()})},
                      {"consoleUser", kConsoleUser},      {"lockCommand", Json::array({"/bin/true"})},
                      {"module", std::string(HX_PAM_MODULE)}};
  writeFile(temp_ / "test-mode.json", dumpJson(settings), fs::perms(0600));
}

// The service in its unit's control group, which is how the guard and the
// host know it from a process of another root program.
void UnlockRoad::startService() {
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
    if (!eventuallyWithin30s([&] { return fs::exists(socketFolder / *service); })) {
      throw std::runtime_error("the service did not listen");
    }
  }
}

}  // namespace hx::test
