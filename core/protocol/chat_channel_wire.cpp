#include "core/protocol/chat_channel_wire.h"

#include <algorithm>

#include "core/base/big_endian.h"
#include "core/protocol/connection_fault.h"

namespace hx::ChatChannelWire {

std::vector<Bytes> encodeFrames(std::span<const std::uint8_t> message, const Uuid& messageID) {
  if (message.size() > maxMessageBytes) throw ConnectionFault::invalidMessage();
  std::vector<Bytes> frames;
  if (message.size() <= chunkSize) {
    Bytes& frame = frames.emplace_back(1 + message.size());
    frame[0] = wholeMessageFrame;
    std::ranges::copy(message, frame.begin() + 1);
    return frames;
  }
  const std::size_t count = (message.size() + chunkSize - 1) / chunkSize;
  if (count > maxChunksPerMessage) throw ConnectionFault::invalidMessage();
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto chunk =
        message.subspan(i * chunkSize, std::min(chunkSize, message.size() - i * chunkSize));
    Bytes& frame = frames.emplace_back(chunkHeaderSize + chunk.size());
    std::uint8_t* out = frame.data();
    *out++ = chunkFrame;
    out = std::ranges::copy(messageID.bytes(), out).out;
    out = std::ranges::copy(bigEndianBytes(static_cast<std::uint32_t>(i)), out).out;
    out = std::ranges::copy(bigEndianBytes(static_cast<std::uint32_t>(count)), out).out;
    std::ranges::copy(chunk, out);
  }
  return frames;
}

}  // namespace hx::ChatChannelWire
