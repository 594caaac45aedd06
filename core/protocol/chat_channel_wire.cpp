#include "core/protocol/chat_channel_wire.h"

#include <algorithm>

#include "core/base/big_endian.h"
#include "core/protocol/connection_fault.h"

namespace hx::ChatChannelWire {

std::vector<Bytes> encodeFrames(std::span<const std::uint8_t> message, const Uuid& messageID) {
  if (message.size() > maxMessageBytes) throw ConnectionFault::invalidMessage();
  std::vector<Bytes> frames;
  // Each frame is reserved at its final size and appended to, never
  // zero-filled first: the message's bytes are written exactly once here.
  if (message.size() <= chunkSize) {
    Bytes& frame = frames.emplace_back();
    frame.reserve(1 + message.size());
    frame.push_back(wholeMessageFrame);
    frame.insert(frame.end(), message.begin(), message.end());
    return frames;
  }
  const std::size_t count = (message.size() + chunkSize - 1) / chunkSize;
  if (count > maxChunksPerMessage) throw ConnectionFault::invalidMessage();
  frames.reserve(count);
  const auto countBytes = bigEndianBytes(static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto chunk =
        message.subspan(i * chunkSize, std::min(chunkSize, message.size() - i * chunkSize));
    const auto indexBytes = bigEndianBytes(static_cast<std::uint32_t>(i));
    Bytes& frame = frames.emplace_back();
    frame.reserve(chunkHeaderSize + chunk.size());
    frame.push_back(chunkFrame);
    frame.insert(frame.end(), messageID.bytes().begin(), messageID.bytes().end());
    frame.insert(frame.end(), indexBytes.begin(), indexBytes.end());
    frame.insert(frame.end(), countBytes.begin(), countBytes.end());
    frame.insert(frame.end(), chunk.begin(), chunk.end());
  }
  return frames;
}

}  // namespace hx::ChatChannelWire
