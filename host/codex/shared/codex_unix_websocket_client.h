#pragma once

// A small WebSocket client over a Unix-domain socket, for the shared Codex
// app-server: connect, check that the process at the other end runs as our
// own user, upgrade with our own request and response parser, then a blocking
// read loop on a thread of its own and a ping watchdog on another. Frames go
// out whole under a write lock. No TLS, extensions or subprotocols.
//
// The host's socket transport and the shim both use it, with no event loop:
// callbacks run on the client's own threads.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "host/codex/shared/codex_unix_websocket_error.h"
#include "host/codex/shared/codex_websocket_frame_codec.h"

namespace hx {

class CodexUnixWebSocketClient : public std::enable_shared_from_this<CodexUnixWebSocketClient> {
 public:
  static constexpr std::string_view defaultRequestPath = "/rpc";
  static constexpr double defaultTimeout = 3.0;
  static constexpr double defaultPingIntervalSeconds = 20.0;
  static constexpr double defaultProbeTimeout = 0.8;
  static constexpr std::string_view handshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // sockaddr_un's path with its NUL, on the system the format was set for.
  static constexpr std::size_t maxSocketPathBytes = 103;

  // Connects, checks the peer's uid (SO_PEERCRED) and upgrades; blocks for
  // up to `timeout` per blocking step. Throws CodexUnixWebSocketError; leaves
  // no descriptor open on failure. A ping interval of 0 or less means no
  // watchdog.
  static std::shared_ptr<CodexUnixWebSocketClient> connect(const std::string& socketPath,
                                                            std::string_view requestPath = defaultRequestPath,
                                                            double timeout = defaultTimeout,
                                                            double pingIntervalSeconds = defaultPingIntervalSeconds);
  // True when a full connect, peer check and upgrade succeed; closes at once.
  static bool probe(const std::string& socketPath, double timeout = defaultProbeTimeout);

  // A client never started is closed with a close frame.
  ~CodexUnixWebSocketClient();
  CodexUnixWebSocketClient(const CodexUnixWebSocketClient&) = delete;
  CodexUnixWebSocketClient& operator=(const CodexUnixWebSocketClient&) = delete;

  // Set both before start(). onTextMessage gets every whole text or binary
  // message, in order, on the read thread; onClose runs once, on the thread
  // that ended the connection, when a started client closes.
  std::function<void(Bytes)> onTextMessage;
  std::function<void()> onClose;

  // Starts the read loop and the watchdog; once; nothing after close.
  void start();
  // One unfragmented masked frame. Throws messageTooLarge, closed or
  // writeFailed; a write that fails after part of the frame went out closes
  // the connection, as the stream could not carry another frame.
  void sendText(ByteView payload);
  void sendText(std::string_view text);
  void sendPing(ByteView payload);
  // Idempotent. Shuts the socket down (waking the read loop) and, when asked,
  // sends an empty close frame first.
  void close(bool sendCloseFrame);
  bool isOpen() const;

  // The watchdog's step, run every interval by its thread: drops a peer
  // silent for longer than three intervals, else sends a ping.
  void pingTick();
  // Seconds between pings for a configured interval (at least 1 s).
  static double effectivePingInterval(double configured);
  // The clock the watchdog reads, in nanoseconds; the continuous clock
  // unless a test replaces it before start().
  std::function<std::int64_t()> monotonicNanos;

  // The handshake's pieces.
  static std::string makeHandshakeKey();
  static std::string expectedAccept(std::string_view key);
  static std::string handshakeRequest(std::string_view requestPath, std::string_view key);
  // Checks a complete response header (without its blank line); throws
  // handshakeFailed with the reason.
  static void checkHandshakeResponse(std::string_view header, std::string_view expectedAcceptValue);

 private:
  struct Socket;
  struct Watchdog;

  CodexUnixWebSocketClient(std::string socketPath, double pingIntervalSeconds);
  void readLoop(std::shared_ptr<Socket> socket, Bytes leftover);
  // false: stop reading.
  bool drain(CodexWebSocketReceiveBuffer& buffer, CodexWebSocketMessageAssembler& assembler);
  void writeFrame(const Bytes& frame);
  void closeConnection(bool sendCloseFrame, bool holdingWriteLock);
  void markAlive();

  std::string socketPath_;
  double pingIntervalSeconds_;
  mutable std::mutex fdLock_;
  std::mutex writeLock_;
  std::shared_ptr<Socket> socket_;  // null when closed
  bool closed_ = false;
  bool started_ = false;
  Bytes leftoverAfterHandshake_;
  std::int64_t lastPongNanos_ = 0;
  std::shared_ptr<Watchdog> watchdog_;
};

}  // namespace hx
