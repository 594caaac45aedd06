#include "host/codex/shared/codex_unix_websocket_error.h"

#include <utility>

namespace hx {

CodexUnixWebSocketError::CodexUnixWebSocketError(Kind kind, std::string description, std::string text,
                                                 std::int64_t number, std::uint32_t actual)
    : Error(description), kind_(kind), text_(std::move(text)), number_(number), actual_(actual) {}

CodexUnixWebSocketError CodexUnixWebSocketError::invalidSocketPath(std::string path) {
  return {Kind::invalidSocketPath, "Invalid Unix socket path: " + path, path, 0};
}

CodexUnixWebSocketError CodexUnixWebSocketError::connectFailed(int error) {
  return {Kind::connectFailed,
          "Couldn't connect to the shared Codex socket (errno " + std::to_string(error) + ")",
          {},
          error};
}

CodexUnixWebSocketError CodexUnixWebSocketError::peerUIDMismatch(std::uint32_t expected, std::uint32_t actual) {
  return {Kind::peerUIDMismatch,
          "The shared socket's process has the wrong UID (expected " + std::to_string(expected) +
              ", got " + std::to_string(actual) + ")",
          {},
          expected,
          actual};
}

CodexUnixWebSocketError CodexUnixWebSocketError::peerIdentityUnavailable(int error) {
  return {Kind::peerIdentityUnavailable,
          "Couldn't check who is at the other end of the shared socket (errno " +
              std::to_string(error) + ")",
          {},
          error};
}

CodexUnixWebSocketError CodexUnixWebSocketError::handshakeFailed(std::string detail) {
  return {Kind::handshakeFailed, "WebSocket handshake failed: " + detail, detail, 0};
}

CodexUnixWebSocketError CodexUnixWebSocketError::protocolError(std::string detail) {
  return {Kind::protocolError, "WebSocket protocol error: " + detail, detail, 0};
}

CodexUnixWebSocketError CodexUnixWebSocketError::messageTooLarge(std::int64_t byteCount) {
  return {Kind::messageTooLarge,
          "WebSocket message over the limit (" + std::to_string(byteCount) + " bytes)",
          {},
          byteCount};
}

CodexUnixWebSocketError CodexUnixWebSocketError::writeFailed(int error) {
  return {
      Kind::writeFailed, "WebSocket write failed (errno " + std::to_string(error) + ")", {}, error};
}

CodexUnixWebSocketError CodexUnixWebSocketError::closed() {
  return {Kind::closed, "The shared Codex WebSocket connection closed", {}, 0};
}

}  // namespace hx
