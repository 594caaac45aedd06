#include "core/protocol/chat_channel_assembler.h"

#include <algorithm>
#include <array>

#include "core/base/big_endian.h"
#include "core/protocol/chat_channel_wire.h"
#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

namespace Wire = ChatChannelWire;

}  // namespace

void ChatChannelAssembler::remove(const Uuid& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  pendingBytes_ -= it->second.totalBytes;
  pending_.erase(it);
  std::erase(order_, id);
}

void ChatChannelAssembler::reset() {
  pending_.clear();
  order_.clear();
  pendingBytes_ = 0;
}

std::optional<Bytes> ChatChannelAssembler::ingest(Bytes frame) {
  if (frame.empty()) throw ConnectionFault::invalidMessage();
  if (frame[0] == Wire::wholeMessageFrame) {
    if (frame.size() - 1 > Wire::maxMessageBytes) throw ConnectionFault::invalidMessage();
    frame.erase(frame.begin());
    return frame;
  }
  if (frame[0] != Wire::chunkFrame || frame.size() < Wire::chunkHeaderSize) {
    throw ConnectionFault::invalidMessage();
  }

  std::array<std::uint8_t, 16> idBytes{};
  std::copy_n(frame.begin() + 1, idBytes.size(), idBytes.begin());
  const Uuid id(idBytes);
  const std::uint32_t index = readBigEndian<std::uint32_t>(ByteView(frame).subspan(17));
  const std::uint32_t count = readBigEndian<std::uint32_t>(ByteView(frame).subspan(21));
  const std::size_t chunkLength = frame.size() - Wire::chunkHeaderSize;
  if (count < 1 || count > Wire::maxChunksPerMessage || index >= count ||
      chunkLength > Wire::chunkSize) {
    throw ConnectionFault::invalidMessage();
  }

  if (!pending_.contains(id)) {
    while (order_.size() >= Wire::maxConcurrentAssemblies) remove(order_.front());
    order_.push_back(id);
    pending_.emplace(id, PendingMessage{.total = count});
  }
  PendingMessage* message = &pending_.at(id);
  if (message->total != count) throw ConnectionFault::invalidMessage();
  if (message->parts.contains(index)) return std::nullopt;
  if (message->totalBytes + chunkLength > Wire::maxMessageBytes) {
    remove(id);
    throw ConnectionFault::invalidMessage();
  }
  // Over the channel's budget: drop the oldest other messages first.
  while (pendingBytes_ + chunkLength > maxPendingBytes) {
    auto oldest = std::ranges::find_if(order_, [&](const Uuid& other) { return other != id; });
    if (oldest == order_.end()) break;
    remove(Uuid(*oldest));
  }
  message = &pending_.at(id);

  message->parts.emplace(index, std::move(frame));
  message->totalBytes += chunkLength;
  pendingBytes_ += chunkLength;
  if (message->parts.size() < message->total) return std::nullopt;

  // Reserved, not zero-filled: the chunks are the only bytes written.
  Bytes whole;
  whole.reserve(message->totalBytes);
  for (const auto& [i, part] : message->parts) {
    whole.insert(whole.end(), part.begin() + Wire::chunkHeaderSize, part.end());
  }
  remove(id);
  return whole;
}

}  // namespace hx
