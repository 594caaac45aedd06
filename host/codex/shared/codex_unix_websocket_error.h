#pragma once

// The one error of the Unix-socket WebSocket client and its frame codec.
// what() is the fixed text of each case with its payload appended.

#include <cstdint>
#include <string>
#include <variant>

#include "core/base/error.h"

namespace hx {

class CodexUnixWebSocketError : public Error {
 public:
  enum class Kind {
    invalidSocketPath,
    connectFailed,
    peerUIDMismatch,
    peerIdentityUnavailable,
    handshakeFailed,
    protocolError,
    messageTooLarge,
    writeFailed,
    closed,
  };

  static CodexUnixWebSocketError invalidSocketPath(std::string path);
  static CodexUnixWebSocketError connectFailed(int error);
  static CodexUnixWebSocketError peerUIDMismatch(std::uint32_t expected, std::uint32_t actual);
  static CodexUnixWebSocketError peerIdentityUnavailable(int error);
  static CodexUnixWebSocketError handshakeFailed(std::string detail);
  static CodexUnixWebSocketError protocolError(std::string detail);
  static CodexUnixWebSocketError messageTooLarge(std::int64_t byteCount);
  static CodexUnixWebSocketError writeFailed(int error);
  static CodexUnixWebSocketError closed();

  Kind kind() const { return kind_; }
  // The case's payload: the path or detail text, the errno or byte count, or
  // for peerUIDMismatch the expected and the actual uid.
  const std::string& text() const { return text_; }
  std::int64_t number() const { return number_; }
  std::uint32_t expectedUID() const { return static_cast<std::uint32_t>(number_); }
  std::uint32_t actualUID() const { return actual_; }

  friend bool operator==(const CodexUnixWebSocketError& a, const CodexUnixWebSocketError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.number_ == b.number_ && a.actual_ == b.actual_;
  }

 private:
  CodexUnixWebSocketError(Kind kind, std::string description, std::string text, std::int64_t number,
                          std::uint32_t actual = 0);

  Kind kind_;
  std::string text_;
  std::int64_t number_ = 0;
  std::uint32_t actual_ = 0;
};

}  // namespace hx
