#include "host/codex/codex_desktop_apps.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern char** environ;

namespace hx {

namespace fs = std::filesystem;

namespace {

template <class F>
void forEachProcess(F&& visit) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (visit(static_cast<pid_t>(std::stoi(name)), entry.path())) return;
  }
}

}  // namespace

std::optional<RunningDesktopApp> ProcDesktopApps::findRunning() {
  std::optional<RunningDesktopApp> found;
  forEachProcess([&](pid_t pid, const fs::path& dir) {
    std::error_code ec;
    const fs::path executable = fs::read_symlink(dir / "exe", ec);
    if (ec) return false;
    fs::path bundle;
    for (const auto& component : executable) {
      bundle /= component;
      for (const char* bundleName : bundleNames) {
        if (component == bundleName) {
          const std::string folder = component.string();
          found = RunningDesktopApp{pid, folder.substr(0, folder.size() - 4), bundle.string(), executable.string()};
          return true;
        }
      }
    }
    return false;
  });
  return found;
}

void ProcDesktopApps::requestQuit(const RunningDesktopApp& app) { ::kill(app.pid, SIGTERM); }

bool ProcDesktopApps::isTerminated(const RunningDesktopApp& app) {
  ::waitpid(app.pid, nullptr, WNOHANG);
  if (::kill(app.pid, 0) != 0) return errno == ESRCH;
  // A process that is only a zombie has ended.
  std::ifstream stat("/proc/" + std::to_string(app.pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

void ProcDesktopApps::open(const RunningDesktopApp& app, const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : environment) merged[key] = value;
  std::vector<std::string> envp;
  for (const auto& [key, value] : merged) envp.push_back(key + "=" + value);
  std::vector<char*> envPointers;
  for (auto& e : envp) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);
  std::string program = app.executable;
  char* argv[] = {program.data(), nullptr};

  // The app lives on after the host: a session of its own, no descriptor of
  // the host but its standard streams from /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  for (int fd = 0; fd < 3; ++fd) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envPointers.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (result != 0) throw std::system_error(result, std::generic_category());
}

bool anyProcessCommandLineContains(const std::string& text) {
  bool found = false;
  const pid_t self = ::getpid();
  forEachProcess([&](pid_t pid, const fs::path& dir) {
    if (pid == self) return false;
    std::ifstream in(dir / "cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    found = line.find(text) != std::string::npos;
    return found;
  });
  return found;
}

}  // namespace hx
