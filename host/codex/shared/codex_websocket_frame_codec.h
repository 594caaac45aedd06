#pragma once

// RFC 6455 framing for the one local peer the Codex WebSocket client talks
// to: no extensions (reserved bits must be zero), messages and frames of at
// most 16 MiB, control frames of at most 125 bytes. Errors are thrown as
// CodexUnixWebSocketError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/bytes.h"
#include "host/codex/shared/codex_unix_websocket_error.h"

namespace hx {

enum class CodexWebSocketOpcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// Nothing for the wire values no case has (3 to 7, 11 to 15, and above).
std::optional<CodexWebSocketOpcode> codexWebSocketOpcode(unsigned wireValue);
bool isControl(CodexWebSocketOpcode opcode);

struct CodexWebSocketFrame {
  bool fin = true;
  CodexWebSocketOpcode opcode = CodexWebSocketOpcode::text;
  Bytes payload;  // unmasked

  friend bool operator==(const CodexWebSocketFrame&, const CodexWebSocketFrame&) = default;
};

// Received bytes not yet decoded. Frames are taken off the front without
// moving what follows each time.
class CodexWebSocketReceiveBuffer {
 public:
  void append(ByteView bytes);
  ByteView view() const { return ByteView(bytes_).subspan(start_); }
  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }
  void consume(std::size_t count);

 private:
  Bytes bytes_;
  std::size_t start_ = 0;
};

namespace CodexWebSocketFrameCodec {

inline constexpr std::size_t maxMessageBytes = 16'777'216;
inline constexpr std::size_t maxControlPayload = 125;

// One frame's bytes. A mask key of exactly four bytes is used as given;
// otherwise a masked frame gets four bytes from the secure random source.
Bytes encode(CodexWebSocketOpcode opcode, ByteView payload, bool fin, bool masked,
             std::optional<std::span<const std::uint8_t>> maskKey = std::nullopt);

// Takes one complete frame off the front of `buffer`; nothing (and the buffer
// untouched) while the frame is still incomplete. On error the buffer is
// left as it was.
std::optional<CodexWebSocketFrame> decode(CodexWebSocketReceiveBuffer& buffer);

}  // namespace CodexWebSocketFrameCodec

// What the assembler hands on: a whole data message or a control frame.
struct CodexWebSocketEvent {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  Bytes payload;

  friend bool operator==(const CodexWebSocketEvent&, const CodexWebSocketEvent&) = default;
};

// Joins the fragments of a data message; control frames pass straight through,
// also between fragments. An error leaves the state as it was.
class CodexWebSocketMessageAssembler {
 public:
  std::optional<CodexWebSocketEvent> process(CodexWebSocketFrame frame);

  bool gathering() const { return fragmentedOpcode_.has_value(); }

 private:
  std::optional<CodexWebSocketOpcode> fragmentedOpcode_;
  Bytes fragmentedPayload_;
};

}  // namespace hx
