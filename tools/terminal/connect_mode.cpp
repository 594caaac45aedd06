// Connect mode: this terminal, in raw mode, as the viewer end of a terminal
// whose frames come over a Unix-domain socket of the host application.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/posix_file.h"
#include "tools/terminal/frame_stream.h"
#include "tools/terminal/helper_modes.h"
#include "tools/terminal/stop_signals.h"

namespace hx::terminal {

namespace {

// The longest socket path the helper accepts, whatever the system allows.
constexpr std::size_t maxSocketPath = 103;
constexpr int connectPollMilliseconds = 250;
constexpr std::string_view endBanner = "\n[Halvix remote terminal ended]\n";

void resizeSignal(int) { resized = 1; }

bool writeOut(const void* bytes, std::size_t count) {
  return !writeAll(STDOUT_FILENO, ByteView(static_cast<const std::uint8_t*>(bytes), count),
                   &stopped);
}

class Viewer {
 public:
  explicit Viewer(int socket) : socket_(socket) {}

  void run() {
    while (!stopped) {
      if (resized) {
        resized = 0;
        if (!sendSize()) return;
      }
      pollfd fds[2] = {{socket_, POLLIN, 0}, {STDIN_FILENO, 0, 0}};
      if (readingKeyboard_) fds[1].events = POLLIN;
      if (poll(fds, 2, connectPollMilliseconds) < 0) {
        // A window change interrupts the wait so that the size goes out at once.
        if (errno == EINTR) continue;
        return;
      }

      if (fds[0].revents & POLLIN) {
        if (!handleFrame()) return;
      } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return;
      }

      // Hang-up or error flags of the keyboard alone do not end the session.
      if (readingKeyboard_ && (fds[1].revents & POLLIN)) {
        if (!forwardKeyboard()) return;
      }
    }
  }

 private:
  bool sendSize() {
    winsize window{};
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &window) != 0) return true;
    const std::string text = formatResize({window.ws_col, window.ws_row});
    return sendFrame(socket_, frameByte(FrameType::resize), text.data(),
                     static_cast<std::uint32_t>(text.size()), &stopped);
  }

  // False when the session ends, after an exit frame as after a fault.
  bool handleFrame() {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    if (readFrame(socket_, type, payload_, length, &stopped) != FrameRead::frame) return false;
    switch (static_cast<FrameType>(type)) {
      case FrameType::output:
        return writeOut(payload_, length) &&
               sendFrame(socket_, frameByte(FrameType::outputAcknowledged), nullptr, 0, &stopped);
      case FrameType::inputAcknowledged:
        readingKeyboard_ = true;
        return true;
      case FrameType::exit:
        writeOut(payload_, length);
        return false;
      default:
        return false;
    }
  }

  bool forwardKeyboard() {
    if (!forwardAsFrame(STDIN_FILENO, std::span(payload_, maxInputPayload), socket_,
                        FrameType::input, &stopped)) {
      return false;
    }
    readingKeyboard_ = false;
    return true;
  }

  const int socket_;
  bool readingKeyboard_ = true;
  std::uint8_t payload_[maxFramePayload];
};

}  // namespace

int runConnectMode(const char* socketPath) {
  if (!isatty(STDIN_FILENO)) return exitFailure;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return exitFailure;
  const std::size_t pathLength = std::strlen(socketPath);
  if (pathLength > maxSocketPath) {
    close(fd);
    return exitFailure;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath, pathLength + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("Halvix terminal");
    close(fd);
    return exitFailure;
  }

  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    close(fd);
    return exitFailure;
  }
  termios raw = saved;
  cfmakeraw(&raw);
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
    close(fd);
    return exitFailure;
  }

  // The current size goes out before any other frame.
  routeSignal(SIGWINCH, resizeSignal);
  resized = 1;
  Viewer(fd).run();

  tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
  close(fd);
  writeAll(STDOUT_FILENO, bytesOf(endBanner));
  return exitNormal;
}

}  // namespace hx::terminal
