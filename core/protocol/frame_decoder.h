#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/protocol/protocol_limits.h"

namespace hx {

// Cuts a byte stream into JSON messages, each framed as a 4-byte big-endian
// length and that many bytes of body. A decoder holds at most one frame plus
// one piece of input (and a prefix) in memory, however the peer splits or
// announces its frames; once it has refused a frame it stays refused.
class FrameDecoder {
 public:
  // `maximumChunkBytes` defaults to one full frame with its prefix. Throws
  // std::invalid_argument unless both limits are positive and a frame fits a
  // 4-byte length.
  explicit FrameDecoder(std::int64_t maximumFrameBytes = ProtocolLimits::frameBytes,
                        std::optional<std::int64_t> maximumChunkBytes = std::nullopt);

  // The framed bytes of a value's compact JSON (hx::toJson(value)). Throws
  // ConnectionFault::oversizedMessage when the JSON exceeds
  // ProtocolLimits::frameBytes, and EncodeError when it cannot be written.
  static Bytes encode(const Json& json);
  // The framed bytes of JSON text already written.
  static Bytes frame(std::string_view json);

  // The frame bodies completed by this piece, oldest first. Throws
  // ConnectionFault::oversizedMessage for a piece above the chunk limit, a
  // piece that would overfill the buffer (nothing is kept), or a length prefix
  // of 0 or above the frame limit (bodies found earlier in the call are lost).
  std::vector<Bytes> append(std::span<const std::uint8_t> piece);

  std::int64_t maximumFrameBytes() const { return maximumFrameBytes_; }
  std::int64_t maximumChunkBytes() const { return maximumChunkBytes_; }

 private:
  Bytes buffer_;
  std::int64_t maximumFrameBytes_;
  std::int64_t maximumChunkBytes_ = 0;
};

}  // namespace hx
