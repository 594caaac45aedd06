#include "core/protocol/frame_decoder.h"

#include <limits>
#include <stdexcept>

#include "core/base/big_endian.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

constexpr std::int64_t prefixBytes = 4;

}  // namespace

FrameDecoder::FrameDecoder(std::int64_t maximumFrameBytes,
                           std::optional<std::int64_t> maximumChunkBytes)
    : maximumFrameBytes_(maximumFrameBytes) {
  // Kept well inside 64 bits so that no bound below can overflow.
  constexpr std::int64_t largestFrame = std::numeric_limits<std::uint32_t>::max();
  if (maximumFrameBytes_ <= 0 || maximumFrameBytes_ > largestFrame) {
    throw std::invalid_argument("frame limit out of range");
  }
  maximumChunkBytes_ = maximumChunkBytes.value_or(maximumFrameBytes_ + prefixBytes);
  if (maximumChunkBytes_ <= 0 || maximumChunkBytes_ > largestFrame + prefixBytes) {
    throw std::invalid_argument("chunk limit out of range");
  }
}

Bytes FrameDecoder::encode(const Json& json) { return frame(dumpJson(json)); }

Bytes FrameDecoder::frame(std::string_view json) {
  if (json.size() > static_cast<std::size_t>(ProtocolLimits::frameBytes)) {
    throw ConnectionFault::oversizedMessage();
  }
  const auto n = static_cast<std::uint32_t>(json.size());
  Bytes out;
  out.reserve(json.size() + prefixBytes);
  appendBigEndian(out, n);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::vector<Bytes> FrameDecoder::append(std::span<const std::uint8_t> piece) {
  const auto pieceBytes = static_cast<std::int64_t>(piece.size());
  if (pieceBytes > maximumChunkBytes_) throw ConnectionFault::oversizedMessage();
  const auto buffered = static_cast<std::int64_t>(buffer_.size());
  if (buffered + pieceBytes > maximumFrameBytes_ + maximumChunkBytes_ + 8) {
    throw ConnectionFault::oversizedMessage();
  }
  buffer_.insert(buffer_.end(), piece.begin(), piece.end());

  std::vector<Bytes> bodies;
  std::size_t offset = 0;
  const auto consume = [&] { buffer_.erase(buffer_.begin(), buffer_.begin() + offset); };
  while (buffer_.size() - offset >= prefixBytes) {
    const std::int64_t length = readBigEndian<std::uint32_t>(ByteView(buffer_).subspan(offset));
    if (length == 0 || length > maximumFrameBytes_) {
      // The buffer is left at the offending prefix, so every later call fails too.
      consume();
      throw ConnectionFault::oversizedMessage();
    }
    if (static_cast<std::int64_t>(buffer_.size() - offset) < length + prefixBytes) break;
    const auto body = buffer_.begin() + static_cast<std::ptrdiff_t>(offset + prefixBytes);
    bodies.emplace_back(body, body + length);
    offset += static_cast<std::size_t>(length + prefixBytes);
  }
  consume();
  return bodies;
}

}  // namespace hx
