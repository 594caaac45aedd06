#include "tests/support/wayland/mutter_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "tests/support/child_end.h"

namespace hx::test {
namespace {

constexpr int kStartLimitMs = 30'000;
constexpr int kStepMs = 20;
constexpr int kGraceMs = 3'000;
const std::vector<std::string> kPrograms = {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                                            "/usr/bin/dbus-daemon"};

// Waits, in small steps up to the start limit, until `ready` holds.
bool waitUntil(const std::function<bool()>& ready) {
  for (int waited = 0; waited < kStartLimitMs; waited += kStepMs) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
  return ready();
}

bool socketExists(const std::filesystem::path& path) {
  struct stat s{};
  return ::stat(path.c_str(), &s) == 0 && S_ISSOCK(s.st_mode);
}

bool namesOwned(const std::string& address, const std::vector<std::string>& names) {
  sd_bus* bus = nullptr;
  bool owned = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
               sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
  for (const auto& name : names) {
    if (!owned) break;
    sd_bus_message* reply = nullptr;
    int has = 0;
    owned = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0 &&
            sd_bus_message_read(reply, "b", &has) >= 0 && has != 0;
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
  return owned;
}

std::vector<std::string> baseEnvironment(const std::filesystem::path& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8",
          // No settings daemon: mutter's settings stay in memory.
          "GSETTINGS_BACKEND=memory", "XDG_CURRENT_DESKTOP=GNOME", "NO_AT_BRIDGE=1"};
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int inputFd,
            int outputFd, int readyFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (readyFd >= 0) {
      if (readyFd == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(readyFd, 3);
      }
    }
    const int null = open("/dev/null", O_RDWR);
    dup2(inputFd >= 0 ? inputFd : null, STDIN_FILENO);
    dup2(outputFd >= 0 ? outputFd : null, STDOUT_FILENO);
    dup2(outputFd >= 0 ? outputFd : null, STDERR_FILENO);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

MutterSession::MutterSession() : MutterSession(Options{}) {}

MutterSession::MutterSession(Options options) : runtime_(folder_ / "runtime") {
  std::filesystem::create_directories(runtime_);
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(folder_ / "home");
  try {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
           "--address=unix:path=" + (runtime_ / "bus").string()},
          "dbus-daemon", ready[1]);
    close(ready[1]);
    std::string address;
    for (;;) {
      pollfd p{ready[0], POLLIN, 0};
      const int n = poll(&p, 1, kStartLimitMs);
      if (n < 0 && errno == EINTR) continue;
      char c = 0;
      if (n <= 0 || read(ready[0], &c, 1) <= 0 || c == '\n') break;
      address.push_back(c);
    }
    close(ready[0]);
    if (address.empty()) throw std::runtime_error("the session bus did not start");
    busAddress_ = address;

    start({"/usr/bin/pipewire"}, "pipewire");
    if (!waitUntil([&] { return socketExists(runtime_ / "pipewire-0"); }))
      throw std::runtime_error("PipeWire did not start");
    start({"/usr/bin/wireplumber"}, "wireplumber");
    start({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + waylandDisplay_,
           "--virtual-monitor", std::to_string(options.width) + "x" + std::to_string(options.height)},
          "mutter");
    if (!waitUntil([&] {
          return socketExists(runtime_ / waylandDisplay_) &&
                 namesOwned(busAddress_, {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"});
        })) {
      throw std::runtime_error("mutter did not start (see " + (folder_ / "mutter.log").string() + ")");
    }
  } catch (...) {
    stopAll();
    throw;
  }
}

MutterSession::~MutterSession() { stopAll(); }

void MutterSession::stopAll() {
  // The compositor first, the bus last: each leaves the ones it used.
  for (auto child = children_.rbegin(); child != children_.rend(); ++child) endChild(*child, SIGTERM, kGraceMs);
  children_.clear();
}

pid_t MutterSession::start(const std::vector<std::string>& argv, const std::string& logName, int readyFd) {
  std::vector<std::string> environment = baseEnvironment(folder_ / "home");
  for (const auto& [name, value] : this->environment()) environment.push_back(name + "=" + value);
  const std::string log = (folder_ / (logName + ".log")).string();
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = spawn(argv, environment, -1, out, readyFd);
  if (out >= 0) close(out);
  children_.push_back(pid);
  return pid;
}

std::vector<std::pair<std::string, std::string>> MutterSession::environment() const {
  std::vector<std::pair<std::string, std::string>> env = {{"XDG_RUNTIME_DIR", runtime_.string()},
                                                          {"XDG_SESSION_TYPE", "wayland"}};
  if (!busAddress_.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", busAddress_);
  env.emplace_back("WAYLAND_DISPLAY", waylandDisplay_);
  return env;
}

void MutterSession::setAsDefault() const {
  for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
  unsetenv("DISPLAY");
}

bool MutterSession::available() {
  for (const auto& program : kPrograms) {
    if (access(program.c_str(), X_OK) != 0) return false;
  }
  return true;
}

DesktopChild startDesktopChild(const MutterSession& session, const std::vector<std::string>& argv) {
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> environment = baseEnvironment(session.runtimeFolder().parent_path() / "home");
  for (const auto& [name, value] : session.environment()) environment.push_back(name + "=" + value);
  DesktopChild child;
  child.pid = spawn(argv, environment, input[0], output[1], -1);
  close(input[0]);
  close(output[1]);
  child.input = input[1];
  child.output = output[0];
  return child;
}

}  // namespace hx::test
