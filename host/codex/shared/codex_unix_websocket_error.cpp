#include "host/codex/shared/codex_unix_websocket_error.h"

#include <utility>

namespace hx {

CodexUnixWebSocketError::CodexUnixWebSocketError(Kind kind, std::string description, std::string text,
                                                 std::int64_t number, std::uint32_t actual)
    : Error(description), kind_(kind), text_(std::move(text)), number_(number), actual_(actual) {}

CodexUnixWebSocketError CodexUnixWebSocketError::invalidSocketPath(std::string path) {
  return {Kind::invalidSocketPath, "无效的 Unix Socket 路径：" + path, path, 0};
}

CodexUnixWebSocketError CodexUnixWebSocketError::connectFailed(int error) {
  return {Kind::connectFailed, "连接共享 Codex Socket 失败（errno=" + std::to_string(error) + "）", {}, error};
}

CodexUnixWebSocketError CodexUnixWebSocketError::peerUIDMismatch(std::uint32_t expected, std::uint32_t actual) {
  return {Kind::peerUIDMismatch,
          "共享 Socket 进程 UID 校验失败（期望 " + std::to_string(expected) + "，实际 " + std::to_string(actual) + "）",
          {},
          expected,
          actual};
}

CodexUnixWebSocketError CodexUnixWebSocketError::peerIdentityUnavailable(int error) {
  return {Kind::peerIdentityUnavailable, "无法校验共享 Socket 对端身份（errno=" + std::to_string(error) + "）", {}, error};
}

CodexUnixWebSocketError CodexUnixWebSocketError::handshakeFailed(std::string detail) {
  return {Kind::handshakeFailed, "WebSocket 握手失败：" + detail, detail, 0};
}

CodexUnixWebSocketError CodexUnixWebSocketError::protocolError(std::string detail) {
  return {Kind::protocolError, "WebSocket 协议错误：" + detail, detail, 0};
}

CodexUnixWebSocketError CodexUnixWebSocketError::messageTooLarge(std::int64_t byteCount) {
  return {Kind::messageTooLarge, "WebSocket 消息超出上限（" + std::to_string(byteCount) + " 字节）", {}, byteCount};
}

CodexUnixWebSocketError CodexUnixWebSocketError::writeFailed(int error) {
  return {Kind::writeFailed, "WebSocket 写入失败（errno=" + std::to_string(error) + "）", {}, error};
}

CodexUnixWebSocketError CodexUnixWebSocketError::closed() {
  return {Kind::closed, "共享 Codex WebSocket 连接已关闭", {}, 0};
}

}  // namespace hx
