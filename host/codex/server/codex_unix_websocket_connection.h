#pragma once

// The transport to the shared Codex app-server: JSON-RPC over the WebSocket
// of a Unix socket, one text message per JSON object, each with
// "jsonrpc": "2.0". The server also serves other clients (the Codex desktop
// app), so closing only ends this connection.
//
// The client's read thread parses each message and hands it to the model
// loop; writes go through a writer thread.

#include <memory>
#include <optional>
#include <string>

#include "host/codex/rpc/codex_rpc_session.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/server/reader_link.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexUnixWebSocketConnection final : public CodexRPCTransport,
                                           public std::enable_shared_from_this<CodexUnixWebSocketConnection> {
 public:
  static constexpr double kDefaultTimeout = 3.0;
  static constexpr double kPingInterval = 20.0;

  // Connects and upgrades on a thread of its own (the steps block for up to
  // `timeout` each), then starts reading. Throws CodexUnixWebSocketError.
  static Task<std::shared_ptr<CodexUnixWebSocketConnection>> connect(EventLoop& loop, std::string socketPath,
                                                                     double timeout = kDefaultTimeout);

  ~CodexUnixWebSocketConnection() override;

  Task<void> initialize() { return session_.initialize(); }

  bool isAlive() const override;
  bool isShared() const override { return true; }
  std::optional<std::string> serverUserAgent() const override { return session_.serverUserAgent(); }
  Task<RPCObject> call(std::string method, RPCObject params) override;
  void respond(const RPCValue& id, const RPCObject& result) override;
  void respondError(const RPCValue& id, std::int64_t code, const std::string& message) override;
  void close() override;

 private:
  CodexUnixWebSocketConnection(EventLoop& loop, std::shared_ptr<CodexUnixWebSocketClient> client);
  void start();
  void handleSocketClosed();

  EventLoop& loop_;
  std::shared_ptr<CodexUnixWebSocketClient> client_;
  // The client's threads post through it, never to loop_ itself.
  std::shared_ptr<ReaderLink> readerLink_;
  CodexRPCSession session_;
};

}  // namespace hx
