// Host mode: the user's login shell on a pseudo-terminal, relayed as frames.
// Two stop-and-wait loops run over standard input and output: after each
// output frame the terminal is not read again until the viewer acknowledges
// it, and every input frame is acknowledged once its bytes reached the shell.
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

#include "core/base/posix_file.h"
#include "tools/terminal/frame_stream.h"
#include "tools/terminal/helper_modes.h"
#include "tools/terminal/stop_signals.h"

namespace hx::terminal {

namespace {

// A shell that ignores the hang-up gets this long before it is killed.
constexpr int reapAttempts = 20;
constexpr long reapIntervalNanoseconds = 25'000'000;
constexpr int pollMilliseconds = 250;

[[noreturn]] void runShell(const passwd& entry) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGPIPE}) routeSignal(signal, SIG_DFL);
  setenv("TERM", "xterm-256color", 1);
  setenv("HOME", entry.pw_dir, 1);
  setenv("SHELL", entry.pw_shell, 1);
  [[maybe_unused]] const int ignored = chdir(entry.pw_dir);
  char* const args[] = {entry.pw_shell, const_cast<char*>("-l"), nullptr};
  execv(entry.pw_shell, args);
  _exit(exitExecFailed);
}

bool sendEmpty(FrameType type) {
  return sendFrame(STDOUT_FILENO, frameByte(type), nullptr, 0, &stopped);
}

class Relay {
 public:
  explicit Relay(int master) : master_(master) {}

  // Runs until the shell goes, standard input closes, a frame breaks the
  // rules or a stop signal arrives.
  void run() {
    while (!stopped) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master_, 0, 0}};
      // The terminal's events answer the state the poll was set up in: an
      // acknowledgement handled below must not turn a hang-up seen while
      // output was paused into the end, with the shell's last output unread.
      const bool pollingTerminal = readingTerminal_;
      if (pollingTerminal) {
        fds[1].events = POLLIN;
      } else if (terminalHungUp_) {
        // The shell has gone but its last output still waits in the terminal;
        // it is read once the viewer acknowledges the frame in flight.
        fds[1].fd = -1;
      }
      if (poll(fds, 2, pollMilliseconds) < 0) {
        if (errno == EINTR) continue;
        return;
      }

      if (fds[0].revents & POLLIN) {
        if (!handleFrame()) return;
      } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return;
      }

      if (fds[1].revents & POLLIN) {
        if (!forwardOutput()) return;
      } else if ((fds[1].revents & POLLHUP) && !pollingTerminal) {
        terminalHungUp_ = true;
      } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return;
      }
    }
  }

 private:
  bool handleFrame() {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    if (readFrame(STDIN_FILENO, type, payload_, length, &stopped) != FrameRead::frame) return false;
    switch (static_cast<FrameType>(type)) {
      case FrameType::input:
        if (length > maxInputPayload) return false;
        return !writeAll(master_, ByteView(payload_, length), &stopped) &&
               sendEmpty(FrameType::inputAcknowledged);
      case FrameType::outputAcknowledged:
        if (length != 0) return false;
        readingTerminal_ = true;
        return true;
      case FrameType::resize: {
        const auto size = parseResize(std::span(payload_, length));
        if (!size) return false;
        winsize window{};
        window.ws_col = static_cast<unsigned short>(size->columns);
        window.ws_row = static_cast<unsigned short>(size->rows);
        // A terminal that refuses the size keeps its old one.
        ioctl(master_, TIOCSWINSZ, &window);
        return true;
      }
      default:
        return false;
    }
  }

  bool forwardOutput() {
    if (!forwardAsFrame(master_, payload_, STDOUT_FILENO, FrameType::output, &stopped)) {
      return false;
    }
    readingTerminal_ = false;
    return true;
  }

  const int master_;
  bool readingTerminal_ = true;
  bool terminalHungUp_ = false;
  std::uint8_t payload_[maxFramePayload];
};

// Hangs up the shell and whatever runs in the foreground, then reaps the
// shell, killing its group when it outlives the hang-up.
void endSession(int master, pid_t child) {
  const pid_t foreground = tcgetpgrp(master);
  if (foreground > 1 && foreground != getpgrp()) kill(-foreground, SIGHUP);
  kill(-child, SIGHUP);
  close(master);

  int status = 0;
  for (int attempt = 0; attempt < reapAttempts; ++attempt) {
    const pid_t reaped = waitpid(child, &status, WNOHANG);
    if (reaped == child || (reaped < 0 && errno == ECHILD)) return;
    const timespec interval{0, reapIntervalNanoseconds};
    nanosleep(&interval, nullptr);
  }
  if (child > 1) {
    kill(-child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int runHostMode() {
  passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0' ||
      entry->pw_shell == nullptr || entry->pw_shell[0] == '\0')
    return exitFailure;

  winsize window{};
  window.ws_row = 24;
  window.ws_col = 80;
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, &window);
  if (child < 0) return exitFailure;
  if (child == 0) runShell(*entry);

  Relay(master).run();
  endSession(master, child);
  // After a stop signal the host application reports the end itself.
  if (!stopped) sendEmpty(FrameType::exit);
  return exitNormal;
}

}  // namespace hx::terminal
