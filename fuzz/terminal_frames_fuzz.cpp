// Terminal frames as the helper reads them from a stream, and as whole
// messages from a relay. Every frame read must be the exact bytes it came
// from; a valid whole frame is one the stream reader reads back; a resize
// payload that parses is within bounds and parses again the same once written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/protocol/terminal_frame.h"
#include "fuzz/fuzz_support.h"
#include "tools/terminal/frame_stream.h"

namespace t = hx::terminal;

namespace {

// The stream reader over `bytes`, through a pipe. Returns the bytes the frames
// it read take up, after checking each frame against them.
std::size_t readAll(std::span<const std::uint8_t> bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // Fits the pipe's buffer (64 KiB) so that one write never blocks.
  if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  close(fds[1]);
  static std::array<std::uint8_t, t::maxFramePayload> payload;
  std::size_t consumed = 0;
  for (;;) {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    const t::FrameRead result = t::readFrame(fds[0], type, payload, length);
    if (result != t::FrameRead::frame) {
      if (result == t::FrameRead::protocolError && bytes.size() - consumed >= t::frameHeaderSize &&
          t::announcedLength(bytes.subspan(consumed).first<t::frameHeaderSize>())) {
        std::abort();  // refused a header within the limit
      }
      break;
    }
    if (length > t::maxFramePayload) std::abort();
    const auto header = t::frameHeader(type, length);
    const auto frame = bytes.subspan(consumed);
    if (frame.size() < t::frameHeaderSize + length ||
        !std::equal(header.begin(), header.end(), frame.begin()) ||
        !std::equal(payload.begin(), payload.begin() + length,
                    frame.begin() + t::frameHeaderSize)) {
      std::abort();
    }
    consumed += t::frameHeaderSize + length;
  }
  close(fds[0]);
  return consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::span<const std::uint8_t> bytes(data, size);
  readAll(bytes);

  for (const auto allowed : {std::span<const t::FrameType>(t::viewerFrameTypes),
                             std::span<const t::FrameType>(t::shellFrameTypes)}) {
    if (!t::isValidFrame(bytes, allowed)) continue;
    if (readAll(bytes) != size) std::abort();
  }

  if (const auto window = t::parseResize(bytes)) {
    if (window->columns < 1 || window->columns > t::maxWindowDimension || window->rows < 1 ||
        window->rows > t::maxWindowDimension || size > t::maxResizePayload) {
      std::abort();
    }
    const std::string text = t::formatResize(*window);
    if (t::parseResize({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) !=
        window) {
      std::abort();
    }
  }
  return 0;
}
