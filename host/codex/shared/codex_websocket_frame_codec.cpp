#include "host/codex/shared/codex_websocket_frame_codec.h"

#include <array>
#include <string>
#include <utility>

#include "core/trust/crypto.h"
#include "core/base/random.h"

namespace hx {

std::optional<CodexWebSocketOpcode> codexWebSocketOpcode(unsigned wireValue) {
  switch (wireValue) {
    case 0:
    case 1:
    case 2:
    case 8:
    case 9:
    case 10:
      return static_cast<CodexWebSocketOpcode>(wireValue);
    default:
      return std::nullopt;
  }
}

bool isControl(CodexWebSocketOpcode opcode) {
  return opcode == CodexWebSocketOpcode::close || opcode == CodexWebSocketOpcode::ping ||
         opcode == CodexWebSocketOpcode::pong;
}

void CodexWebSocketReceiveBuffer::append(ByteView bytes) {
  // Drop what was consumed once it is most of the buffer, so the copy that
  // compacts is paid at most once per buffer length.
  if (start_ > 0 && start_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void CodexWebSocketReceiveBuffer::consume(std::size_t count) {
  start_ += std::min(count, size());
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  }
}

namespace CodexWebSocketFrameCodec {

Bytes encode(CodexWebSocketOpcode opcode, ByteView payload, bool fin, bool masked,
             std::optional<std::span<const std::uint8_t>> maskKey) {
  if (payload.size() > maxMessageBytes) {
    throw CodexUnixWebSocketError::messageTooLarge(static_cast<std::int64_t>(payload.size()));
  }
  if (isControl(opcode) && (!fin || payload.size() > maxControlPayload)) {
    throw CodexUnixWebSocketError::protocolError(
        "A control frame cannot be fragmented or exceed 125 bytes");
  }
  Bytes out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t maskBit = masked ? 0x80 : 0x00;
  const std::size_t size = payload.size();
  if (size <= 125) {
    out.push_back(static_cast<std::uint8_t>(maskBit | size));
  } else if (size <= 65535) {
    out.push_back(maskBit | 126);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{size} >> shift));
  }
  if (!masked) {
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  std::array<std::uint8_t, 4> key{};
  if (maskKey && maskKey->size() == key.size()) {
    std::copy(maskKey->begin(), maskKey->end(), key.begin());
  } else {
    fillRandom(key);
  }
  out.insert(out.end(), key.begin(), key.end());
  const std::size_t start = out.size();
  out.resize(start + size);
  for (std::size_t i = 0; i < size; ++i) out[start + i] = payload[i] ^ key[i % 4];
  return out;
}

std::optional<CodexWebSocketFrame> decode(CodexWebSocketReceiveBuffer& buffer) {
  const ByteView bytes = buffer.view();
  if (bytes.size() < 2) return std::nullopt;
  if ((bytes[0] & 0x70) != 0)
    throw CodexUnixWebSocketError::protocolError(
        "Received WebSocket RSV bits that were not negotiated");
  const unsigned wireOpcode = bytes[0] & 0x0F;
  const auto opcode = codexWebSocketOpcode(wireOpcode);
  if (!opcode)
    throw CodexUnixWebSocketError::protocolError("Unknown WebSocket opcode: " +
                                                 std::to_string(wireOpcode));
  const bool fin = (bytes[0] & 0x80) != 0;
  const bool masked = (bytes[1] & 0x80) != 0;
  const unsigned lengthCode = bytes[1] & 0x7F;
  const bool control = isControl(*opcode);

  std::uint64_t length = lengthCode;
  std::size_t header = 2;
  if (lengthCode == 126) {
    if (bytes.size() < 4) return std::nullopt;
    length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    header = 4;
  } else if (lengthCode == 127) {
    if (bytes.size() < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    if ((length >> 63) != 0)
      throw CodexUnixWebSocketError::protocolError("Invalid 64-bit frame length");
    header = 10;
  }
  if (control && (!fin || length > maxControlPayload))
    throw CodexUnixWebSocketError::protocolError("Invalid control frame");
  if (!control && length > maxMessageBytes) {
    throw CodexUnixWebSocketError::messageTooLarge(static_cast<std::int64_t>(length));
  }
  std::array<std::uint8_t, 4> key{};
  if (masked) {
    if (bytes.size() < header + 4) return std::nullopt;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(header),
              bytes.begin() + static_cast<std::ptrdiff_t>(header + 4), key.begin());
    header += 4;
  }
  // length is at most 16 MiB here, so the sum cannot overflow.
  const std::size_t total = header + static_cast<std::size_t>(length);
  if (bytes.size() < total) return std::nullopt;

  CodexWebSocketFrame frame;
  frame.fin = fin;
  frame.opcode = *opcode;
  frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header),
                       bytes.begin() + static_cast<std::ptrdiff_t>(total));
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
  }
  buffer.consume(total);
  return frame;
}

}  // namespace CodexWebSocketFrameCodec

std::optional<CodexWebSocketEvent> CodexWebSocketMessageAssembler::process(CodexWebSocketFrame frame) {
  using Kind = CodexWebSocketEvent::Kind;
  switch (frame.opcode) {
    case CodexWebSocketOpcode::close:
      return CodexWebSocketEvent{Kind::close, std::move(frame.payload)};
    case CodexWebSocketOpcode::ping:
      return CodexWebSocketEvent{Kind::ping, std::move(frame.payload)};
    case CodexWebSocketOpcode::pong:
      return CodexWebSocketEvent{Kind::pong, std::move(frame.payload)};
    case CodexWebSocketOpcode::text:
    case CodexWebSocketOpcode::binary: {
      if (fragmentedOpcode_)
        throw CodexUnixWebSocketError::protocolError("Received overlapping data frame fragments");
      if (frame.fin) {
        const Kind kind = frame.opcode == CodexWebSocketOpcode::text ? Kind::text : Kind::binary;
        return CodexWebSocketEvent{kind, std::move(frame.payload)};
      }
      fragmentedOpcode_ = frame.opcode;
      fragmentedPayload_ = std::move(frame.payload);
      return std::nullopt;
    }
    case CodexWebSocketOpcode::continuation: {
      if (!fragmentedOpcode_)
        throw CodexUnixWebSocketError::protocolError(
            "Received a continuation frame without a first frame");
      const std::size_t total = fragmentedPayload_.size() + frame.payload.size();
      if (total > CodexWebSocketFrameCodec::maxMessageBytes) {
        throw CodexUnixWebSocketError::messageTooLarge(static_cast<std::int64_t>(total));
      }
      fragmentedPayload_.insert(fragmentedPayload_.end(), frame.payload.begin(), frame.payload.end());
      if (!frame.fin) return std::nullopt;
      const Kind kind = *fragmentedOpcode_ == CodexWebSocketOpcode::text ? Kind::text : Kind::binary;
      fragmentedOpcode_.reset();
      return CodexWebSocketEvent{kind, std::exchange(fragmentedPayload_, {})};
    }
  }
  return std::nullopt;
}

}  // namespace hx
