#pragma once

// The JSON-RPC state both Codex transports share, kept on the model loop:
// request ids, the calls waiting for answers, the handshake, and how each
// incoming message is dispatched. A transport gives it a way to send bytes
// and feeds it the messages it reads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/codex/rpc/codex_rpc_message.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/rpc/serial_writer.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexRPCSession {
 public:
  CodexRPCSession(EventLoop& loop, RPCFraming framing, CodexRPCTransport& owner);
  ~CodexRPCSession();
  CodexRPCSession(const CodexRPCSession&) = delete;
  CodexRPCSession& operator=(const CodexRPCSession&) = delete;

  // Where outgoing messages go; set once, before the first call.
  void setWriter(std::unique_ptr<SerialWriter> writer) { writer_ = std::move(writer); }

  // Drops what is not written yet and lets the writer end.
  void stopWriting() {
    if (writer_) writer_->stop();
  }

  bool closed() const { return closed_; }
  const std::optional<std::string>& serverUserAgent() const { return serverUserAgent_; }

  Task<RPCObject> call(std::string method, RPCObject params);
  void notify(const std::string& method, const std::optional<RPCObject>& params = std::nullopt);
  void respond(const RPCValue& id, const RPCObject& result);
  void respondError(const RPCValue& id, std::int64_t code, const std::string& message);
  // "initialize" with the host's params, then "initialized".
  Task<void> initialize();

  // One message read from the server, on the loop.
  void handle(Json message);
  // Marks the session closed and fails every waiting call with `message`.
  // False when it was closed already.
  bool finish(const std::string& message);

 private:
  struct Pending;

  EventLoop& loop_;
  RPCFraming framing_;
  CodexRPCTransport& owner_;
  std::unique_ptr<SerialWriter> writer_;
  std::int64_t nextID_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  std::optional<std::string> serverUserAgent_;
  Lifetime lifetime_;
};

}  // namespace hx
