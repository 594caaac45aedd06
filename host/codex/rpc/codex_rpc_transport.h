#pragma once

// What the broker sees of a connection to a Codex app-server, whichever kind
// it is: calls with ids and their answers, the server's notifications and
// requests, and the end of the connection.
//
// Everything here happens on the model loop: the transports read and write on
// threads of their own and hand each message to the loop, where the callbacks
// run and waiting calls resume, in the order the server sent them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/codex/rpc/rpc_value.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexRPCTransport {
 public:
  // The params are the handler's to keep (a handler that posts them on
  // moves them instead of copying).
  using NotificationHandler = std::function<void(const std::string& method, RPCObject params)>;
  using ServerRequestHandler =
      std::function<void(const RPCValue& id, const std::string& method, const RPCObject& params)>;

  virtual ~CodexRPCTransport() = default;

  // Can still carry calls.
  virtual bool isAlive() const = 0;
  // The shared app-server (also used by the Codex desktop app), not a
  // private one.
  virtual bool isShared() const = 0;
  // The "userAgent" of the server's "initialize" answer, once the handshake
  // succeeded.
  virtual std::optional<std::string> serverUserAgent() const = 0;

  // Set before the handshake, so that nothing the server sends is lost.
  NotificationHandler onNotification;
  ServerRequestHandler onServerRequest;
  // Once, when the connection ends under the transport; never after close().
  std::function<void()> onClose;

  // Sends a request and waits for its answer; no time limit of its own.
  // Throws StudioCLIError for an error answer and when the transport closes
  // ("Codex connection closed", "Codex disconnected"), or the encoding or
  // write error of the request itself.
  virtual Task<RPCObject> call(std::string method, RPCObject params) = 0;
  // Answers a server request; a failure is not reported.
  virtual void respond(const RPCValue& id, const RPCObject& result) = 0;
  virtual void respondError(const RPCValue& id, std::int64_t code, const std::string& message) = 0;
  // Ends the transport; idempotent.
  virtual void close() = 0;
};

}  // namespace hx
