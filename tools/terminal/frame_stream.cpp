#include "tools/terminal/frame_stream.h"

#include <unistd.h>

#include <cerrno>

#include "core/base/posix_file.h"

namespace hx::terminal {

bool readAll(int fd, std::span<std::uint8_t> out, const volatile std::sig_atomic_t* stop) {
  while (!out.empty()) {
    if (stop != nullptr && *stop) return false;
    const ssize_t done = ::read(fd, out.data(), out.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(done));
  }
  return true;
}

FrameRead readFrame(int fd, std::uint8_t& type, std::span<std::uint8_t, maxFramePayload> payload,
                    std::uint32_t& length, const volatile std::sig_atomic_t* stop) {
  std::array<std::uint8_t, frameHeaderSize> header{};
  if (!readAll(fd, header, stop)) return FrameRead::endOfStream;
  const auto announced = announcedLength(header);
  if (!announced) return FrameRead::protocolError;
  if (!readAll(fd, payload.first(*announced), stop)) return FrameRead::endOfStream;
  type = header[0];
  length = *announced;
  return FrameRead::frame;
}

bool sendFrame(int fd, std::uint8_t type, const void* payload, std::uint32_t length,
               const volatile std::sig_atomic_t* stop) {
  const auto header = frameHeader(type, length);
  return !writeAll(fd, header, stop) &&
         !writeAll(fd, ByteView(static_cast<const std::uint8_t*>(payload), length), stop);
}

bool forwardAsFrame(int from, std::span<std::uint8_t> buffer, int to, FrameType type,
                    const volatile std::sig_atomic_t* stop) {
  ssize_t count;
  do {
    count = ::read(from, buffer.data(), buffer.size());
  } while (count < 0 && errno == EINTR && !(stop != nullptr && *stop));
  if (count <= 0) return false;
  return sendFrame(to, frameByte(type), buffer.data(), static_cast<std::uint32_t>(count), stop);
}

}  // namespace hx::terminal
