#include "platform/runtime/fd_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace hx {

void ignoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::error_code writeAll(int fd, ByteView bytes) {
  bool socket = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto* data = bytes.data() + done;
    const std::size_t left = bytes.size() - done;
    ssize_t n = socket ? ::send(fd, data, left, MSG_NOSIGNAL) : ::write(fd, data, left);
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return {errno, std::generic_category()};
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace hx
