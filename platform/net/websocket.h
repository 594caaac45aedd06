#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"

namespace hx {
class EventLoop;
}

namespace hx::net {

// One WebSocket client connection, living on the event loop that made it:
// every callback runs there, and every call is made there. Messages go out as
// binary or text frames, one write at a time as the caller issues them;
// those sent while the connection is still opening wait for it.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Set by the owner before the loop runs again after connect(). `onMessage`
  // gets each whole message (text frames as their UTF-8 bytes); `onClose`
  // fires exactly once when the connection has ended for any reason (failed
  // opening, refused certificate, peer's close, message over the limit,
  // close() below), with a text for logs; nothing fires after it. Dropping
  // the object ends the connection without any callback (after close(), once
  // what close() still sends has gone out or its grace has run out).
  std::function<void(Bytes message, bool text)> onMessage;
  std::function<void(const std::string& why)> onClose;

  // Queues one binary message; `done` gets false when it could not be written.
  virtual void send(Bytes message, std::function<void(bool written)> done) = 0;
  // Queues one text message (UTF-8), as send() does.
  virtual void sendText(std::string message, std::function<void(bool written)> done) = 0;
  // Sends a ping; `answered` gets true when its pong arrives, false when the
  // connection ends first.
  virtual void ping(std::function<void(bool answered)> answered) = 0;
  // Ends the connection with `code` (no reason text). Messages already
  // queued go out first, then the close frame, within a grace of a few
  // seconds, after which the connection is cut and what is left fails.
  // onClose follows once the queue is written, without waiting for the
  // peer's answer. Messages sent after close() fail.
  virtual void close(std::uint16_t code) = 0;
};

// Header fields sent with the opening request, in order.
using WebSocketHeaders = std::vector<std::pair<std::string, std::string>>;

// Opens connections; the relay transport holds one, tests give it a fake.
class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;
  // Starts connecting to a "wss://" or "ws://" address at once; the result
  // reports through its callbacks. A malformed address ends in onClose.
  virtual std::shared_ptr<WebSocket> connect(const std::string& url,
                                             const WebSocketHeaders& headers) = 0;
  std::shared_ptr<WebSocket> connect(const std::string& url) { return connect(url, {}); }
};

struct WebSocketOptions {
  // PEM file of extra certificate authorities (a test's own); the system's
  // trust store when absent.
  std::optional<std::filesystem::path> trustedCertificates;
  // Largest incoming message; a larger one ends the connection (close 1009).
  std::size_t maxMessageBytes = 262144;
  // Name look-up, connection, TLS and the WebSocket upgrade together.
  std::chrono::milliseconds openTimeout{15000};
};

// WebSocket over TCP on the loop's own I/O: "wss" is TLS 1.2 or later with the

// for the address's host name (or IP address), with SNI; "ws" is accepted
// only for the loopback names "127.0.0.1" and "localhost".
std::unique_ptr<WebSocketConnector> makeWebSocketConnector(EventLoop& loop,
                                                           WebSocketOptions options = {});

}  // namespace hx::net
