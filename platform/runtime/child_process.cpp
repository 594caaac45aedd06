#include "platform/runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/loop_access.h"

extern char** environ;

namespace hx {

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The child's end of a pipe must not sit on 0-2 (possible when the host's
// own standard streams are closed), or one dup2 could overwrite another.
UniqueFd aboveStandardStreams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) throw std::system_error(errno, std::generic_category(), "fcntl");
  return moved;
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void failStart(const std::string& program, int error) {
  throw ChildProcessError("Couldn't start " + program + ": " + std::strerror(error) + ".");
}

}  // namespace

std::string ExitStatus::describe() const {
  return signal != 0 ? "signal " + std::to_string(signal) : "exit status " + std::to_string(code);
}

Environment currentEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

struct ChildProcess::State : std::enable_shared_from_this<ChildProcess::State> {
  EventLoop* loop = nullptr;
  pid_t pid = -1;
  bool ownGroup = false;
  UniqueFd pidfd;
  UniqueFd input, output, error, terminal;

  std::optional<ExitStatus> exit;
  std::function<void(ExitStatus)> onExit;
  std::vector<Completion<ExitStatus>> waiters;
  FdWatch watch;
  bool stopping = false;
  std::optional<MonotonicTime> killDeadline;
  Timer killTimer;
  std::optional<std::uint64_t> adoptedBy;

  ~State() {
    if (exit || pid <= 0) return;
    // Only reached when the loop goes with the child still running: nothing
    // is left to wait on, so end it now rather than leave a zombie. The
    // watch goes first: it leaves the pidfd blocking for the wait below.
    watch.cancel();
    sendToGroup(SIGKILL);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  }

  // The child is not reaped yet (callers check), so its pid is still its
  // own and the fallback cannot reach a stranger.
  bool sendToGroup(int signo) {
    if (ownGroup && ::kill(-pid, signo) == 0) return true;
    return ::kill(pid, signo) == 0;
  }

  void onReadable() {
    auto keep = shared_from_this();
    // Whatever is left of a group being stopped goes too, while the
    // unreaped leader still holds the group's id.
    if (stopping && ownGroup) ::kill(-pid, SIGKILL);
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0) {
      return;
    }
    exit = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, 0} : ExitStatus{0, info.si_status};
    watch.cancel();
    killTimer.cancel();
    for (auto& waiter : waiters) waiter.resolve(*exit);
    waiters.clear();
    if (adoptedBy) {
      EventLoop* l = loop;
      const auto id = *adoptedBy;
      l->post([l, id] { detail::LoopAccess::disown(*l, id); });
    }
    if (auto callback = std::move(onExit)) callback(*exit);
  }

  void stop(Seconds grace) {
    if (exit) return;
    stopping = true;
    sendToGroup(SIGTERM);
    const MonotonicTime deadline = loop->now() + std::chrono::duration_cast<nanoseconds>(grace);
    if (killDeadline && *killDeadline <= deadline) return;
    killDeadline = deadline;
    killTimer = loop->runAt(deadline, [this] {
      if (!exit) sendToGroup(SIGKILL);
    });
  }
};

ChildProcess ChildProcess::start(EventLoop& loop, ChildProcessOptions options) {
  loop.checkCurrent();
  const std::string& program = options.program;
  if (program.empty()) throw ChildProcessError("Couldn't start a child process: no program given.");

  std::vector<std::string> argv;
  argv.push_back(options.argv0.value_or(program));
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> envp;
  for (const auto& [name, value] : options.environment) envp.push_back(name + "=" + value);
  auto argvPointers = pointersTo(argv);
  auto envpPointers = pointersTo(envp);

  auto state = std::make_shared<State>();
  state->loop = &loop;
  SpawnSetup setup;
  UniqueFd childEnds[3];
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

  if (options.pseudoTerminal) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
      failStart(program, errno);
    }
    winsize size{};
    size.ws_row = options.pseudoTerminal->rows;
    size.ws_col = options.pseudoTerminal->columns;
    ::ioctl(master.get(), TIOCSWINSZ, &size);
    // Opened by the new session's leader without O_NOCTTY, the terminal
    // becomes its controlling terminal.
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, name, O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    state->terminal = std::move(master);
    options.grouping = ChildProcessOptions::Grouping::session;
  } else {
    const ChildProcessOptions::Stream modes[3] = {options.input, options.output, options.error};
    UniqueFd* hostEnds[3] = {&state->input, &state->output, &state->error};
    for (int fd = 0; fd < 3; ++fd) {
      switch (modes[fd]) {
        case ChildProcessOptions::Stream::inherit:
          break;
        case ChildProcessOptions::Stream::sameAsOutput:
          if (fd != 2) throw std::invalid_argument("only standard error can go where standard output goes");
          // File actions run in order: descriptor 1 is already in place.
          ::posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
          break;
        case ChildProcessOptions::Stream::null:
          ::posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
          break;
        case ChildProcessOptions::Stream::pipe: {
          Pipe pipe = makePipe();
          childEnds[fd] = aboveStandardStreams(fd == 0 ? std::move(pipe.read) : std::move(pipe.write));
          *hostEnds[fd] = fd == 0 ? std::move(pipe.write) : std::move(pipe.read);
          ::posix_spawn_file_actions_adddup2(&setup.actions, childEnds[fd].get(), fd);
          break;
        }
      }
    }
  }
  if (options.workingDirectory) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory->c_str());
  }
  // Nothing of the host's beyond the three standard streams reaches the
  // child, close-on-exec or not.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
  switch (options.grouping) {
    case ChildProcessOptions::Grouping::none:
      break;
    case ChildProcessOptions::Grouping::processGroup:
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&setup.attributes, 0);
      break;
    case ChildProcessOptions::Grouping::session:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  ::posix_spawnattr_setflags(&setup.attributes, flags);

  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                      argvPointers.data(), envpPointers.data());
      error != 0) {
    failStart(program, error);
  }
  state->pid = pid;
  state->ownGroup = options.grouping != ChildProcessOptions::Grouping::none;
  // Safe from pid reuse: the child is ours and not reaped yet.
  state->pidfd.reset(pidfdOpen(pid));
  if (!state->pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    state->pid = -1;
    failStart(program, error);
  }
  state->watch = loop.watch(state->pidfd.get(), FdEvents::readable, [raw = state.get()](FdEvents) { raw->onReadable(); });
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state->onExit = nullptr;  // its owner is going
  if (state->exit) return;
  if (!state->stopping) state->stop(kDefaultStopGrace);
  state->adoptedBy = detail::LoopAccess::adopt(*state->loop, state);
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

UniqueFd ChildProcess::takeInput() { return state_ ? std::move(state_->input) : UniqueFd(); }
UniqueFd ChildProcess::takeOutput() { return state_ ? std::move(state_->output) : UniqueFd(); }
UniqueFd ChildProcess::takeError() { return state_ ? std::move(state_->error) : UniqueFd(); }
UniqueFd ChildProcess::takeTerminal() { return state_ ? std::move(state_->terminal) : UniqueFd(); }

bool ChildProcess::running() const {
  if (!state_ || state_->exit) return false;
  pollfd p{state_->pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::optional<ExitStatus> ChildProcess::exitStatus() const {
  return state_ ? state_->exit : std::nullopt;
}

void ChildProcess::onExit(std::function<void(ExitStatus)> callback) {
  if (!state_) return;
  if (state_->exit) {
    state_->loop->post([callback = std::move(callback), status = *state_->exit] { callback(status); });
    return;
  }
  state_->onExit = std::move(callback);
}

namespace {
// Takes no part of the ChildProcess: it may be moved or dropped while the
// wait is suspended.
Task<ExitStatus> waitFor(std::optional<ExitStatus> done, Completion<ExitStatus> completion) {
  if (done) co_return *done;
  co_return co_await completion;
}
}  // namespace

Task<ExitStatus> ChildProcess::wait() {
  if (!state_) throw ChildProcessError("Couldn't wait for a child process: none was started.");
  Completion<ExitStatus> completion;
  if (!state_->exit) state_->waiters.push_back(completion);
  return waitFor(state_->exit, completion);
}

bool ChildProcess::signal(int signo) { return state_ && !state_->exit && state_->sendToGroup(signo); }

void ChildProcess::stop(Seconds grace) {
  if (state_) state_->stop(grace);
}

}  // namespace hx
