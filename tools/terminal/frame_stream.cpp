#include "tools/terminal/frame_stream.h"

#include <unistd.h>

#include <cerrno>

namespace hx::terminal {

bool all(int fd, void* buffer, std::size_t count, Transfer direction, const volatile std::sig_atomic_t* stop) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    if (stop != nullptr && *stop) return false;
    const ssize_t done = direction == Transfer::read ? ::read(fd, bytes, count) : ::write(fd, bytes, count);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    count -= static_cast<std::size_t>(done);
  }
  return true;
}

FrameRead readFrame(int fd, std::uint8_t& type, std::span<std::uint8_t, kMaxFramePayload> payload,
                    std::uint32_t& length, const volatile std::sig_atomic_t* stop) {
  std::uint8_t header[kFrameHeaderSize];
  if (!all(fd, header, sizeof header, Transfer::read, stop)) return FrameRead::endOfStream;
  const auto announced = announcedLength(header);
  if (!announced) return FrameRead::protocolError;
  if (!all(fd, payload.data(), *announced, Transfer::read, stop)) return FrameRead::endOfStream;
  type = header[0];
  length = *announced;
  return FrameRead::frame;
}

bool sendFrame(int fd, std::uint8_t type, const void* payload, std::uint32_t length,
               const volatile std::sig_atomic_t* stop) {
  auto header = frameHeader(type, length);
  if (!all(fd, header.data(), header.size(), Transfer::write, stop)) return false;
  return all(fd, const_cast<void*>(payload), length, Transfer::write, stop);
}

}  // namespace hx::terminal
