#include "tests/support/private_sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/child_end.h"

namespace hx::test {
namespace {

constexpr const char* kServer = "/usr/bin/pulseaudio";
constexpr int kStartLimitMs = 20'000;
constexpr int kPollMs = 20;

bool accepts(const std::filesystem::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

PrivateSoundServer::PrivateSoundServer() : runtime_(folder_ / "run"), socket_(folder_ / "native") {
  std::filesystem::create_directories(runtime_);
  std::filesystem::create_directories(folder_ / "home");
  const std::filesystem::path script = folder_ / "default.pa";
  {
    std::ofstream out(script);
    out << "load-module module-native-protocol-unix socket=" << socket_.string()
        << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=" << kSinkName << " rate=48000 channels=1\n"
        << "set-default-sink " << kSinkName << "\n"
        << "set-default-source " << kSinkName << ".monitor\n";
  }
  std::vector<std::string> argv = {kServer,
                                   "--daemonize=no",
                                   "--system=false",
                                   "-n",
                                   "-F",
                                   script.string(),
                                   "--exit-idle-time=-1",
                                   "--disable-shm=yes",
                                   "--log-target=stderr"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string home = (folder_ / "home").string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    // No session bus: the server would try to start one.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    unsetenv("DISPLAY");
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  // The server has no readiness signal; its socket accepting is one.
  for (int waited = 0; waited < kStartLimitMs; waited += kPollMs) {
    if (accepts(socket_)) return;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pulseaudio ended before it listened");
    }
    poll(nullptr, 0, kPollMs);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("pulseaudio did not listen");
}

PrivateSoundServer::~PrivateSoundServer() {
  endChild(pid_, SIGTERM, 2'000);
}

std::string PrivateSoundServer::address() const { return "unix:" + socket_.string(); }

void PrivateSoundServer::setAsDefault() const { setenv("PULSE_SERVER", address().c_str(), 1); }

bool PrivateSoundServer::available() { return access(kServer, X_OK) == 0; }

}  // namespace hx::test
