#pragma once

// A WebSocket server on a Unix socket whose every byte the test chooses: it
// accepts one client at a time, answers the upgrade (correctly, or with
// whatever response the test gives) and then reads and writes frames.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "host/codex/shared/codex_websocket_frame_codec.h"

namespace hx::test {

class ScriptedWebSocketServer {
 public:
  explicit ScriptedWebSocketServer(std::filesystem::path socketPath);
  ~ScriptedWebSocketServer();
  ScriptedWebSocketServer(const ScriptedWebSocketServer&) = delete;
  ScriptedWebSocketServer& operator=(const ScriptedWebSocketServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Accepts the next client in the background and answers its upgrade with a
  // correct 101 (or `response` when given, sent as it is), followed by
  // `extra` in the same write. The future holds the request's text.
  std::future<std::string> serveUpgrade(std::optional<std::string> response = std::nullopt, Bytes extra = {});
  // Accepts the next client and sends nothing.
  void acceptSilently();

  void sendRaw(ByteView bytes);
  void sendFrame(CodexWebSocketOpcode opcode, ByteView payload, bool fin = true);
  // The next frame from the client; nothing when the client closed the
  // stream or `timeout` passed first.
  std::optional<CodexWebSocketFrame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the client closed its end (read gives end of stream) in time.
  bool clientClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads nothing from now on (the client's writes pile up) when false.
  void dropConnection();
  int connectionFd() const { return connection_; }

  // The text of the upgrade response a correct server sends for `request`.
  static std::string upgradeResponse(const std::string& request);

 private:
  int acceptOne();

  std::filesystem::path path_;
  int listener_ = -1;
  int connection_ = -1;
  CodexWebSocketReceiveBuffer received_;
};

}  // namespace hx::test
