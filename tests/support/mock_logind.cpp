#include "tests/support/mock_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace hx::test {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kGdbus = "/usr/bin/gdbus";
constexpr const char* kLogind = "org.freedesktop.login1";

// Starts `argv` with `extraEnvironment` added to ours, standard output on
// `output` when given (else /dev/null), standard error on ours.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment, int output) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> args;
  for (auto& a : arguments) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> environment = extraEnvironment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(output >= 0 ? output : null, STDOUT_FILENO);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10'000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// Runs `argv` to its end; its output, or a throw naming it when it fails.
std::string run(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = start(argv, {}, out[1]);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, std::size_t(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("failed: " + line);
  }
  return text;
}

}  // namespace

std::optional<std::string> MockLogind::unavailable() {
  for (const char* program : {kDaemon, kPython, kGdbus}) {
    if (access(program, X_OK) != 0) return std::string(program) + " is not installed";
  }
  try {
    run({kPython, "-c", "import dbusmock"});
  } catch (const std::exception&) {
    return "python3-dbusmock is not installed";
  }
  return std::nullopt;
}

MockLogind::MockLogind() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string socket = "unix:path=" + (folder_ / "bus").string();
  daemon_ = start({kDaemon, "--session", "--nofork", "--print-address=1", "--address=" + socket}, {}, ready[1]);
  close(ready[1]);
  for (;;) {
    pollfd p{ready[0], POLLIN, 0};
    const int n = poll(&p, 1, 60'000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char c = 0;
    const ssize_t got = read(ready[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    address_.push_back(c);
  }
  close(ready[0]);
  if (address_.empty()) {
    stop(daemon_);
    throw std::runtime_error("dbus-daemon did not start");
  }
  mock_ = start({kPython, "-m", "dbusmock", "--system", "--template", "logind"},
                {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, -1);
  try {
    run({kGdbus, "wait", "--address", address_, "--timeout", "60", kLogind});
  } catch (const std::exception&) {
    stop(mock_);
    stop(daemon_);
    throw std::runtime_error("the mock logind did not start");
  }
}

MockLogind::~MockLogind() {
  stop(mock_);
  stop(daemon_);
}

std::string MockLogind::call(const std::string& path, const std::string& method,
                             const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {kGdbus, "call", "--address", address_, "--dest", kLogind,
                                   "--object-path", path, "--method", method};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv);
}

std::string MockLogind::inhibitors() {
  return call("/org/freedesktop/login1", "org.freedesktop.login1.Manager.ListInhibitors");
}

void MockLogind::emitPrepareForSleep(bool sleeping) {
  call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.EmitSignal",
       {"org.freedesktop.login1.Manager", "PrepareForSleep", "b", sleeping ? "[<true>]" : "[<false>]"});
}

void MockLogind::addSession(const std::string& id, bool active) {
  call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
       {id, "seat0", "1000", "ada", active ? "true" : "false"});
}

void MockLogind::setLockedHint(const std::string& id, bool locked) {
  call("/org/freedesktop/login1/session/" + id, "org.freedesktop.login1.Session.SetLockedHint",
       {locked ? "true" : "false"});
}

}  // namespace hx::test
