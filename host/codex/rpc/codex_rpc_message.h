#pragma once

// The JSON-RPC messages exchanged with a Codex app-server: how one incoming
// message is read (a server request, a notification or a response to one of
// our calls) and how the four outgoing shapes are written. The stdio framing
// leaves out "jsonrpc"; the WebSocket framing adds "jsonrpc": "2.0".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/codex/rpc/rpc_value.h"

namespace hx {

struct RPCServerRequest {
  RPCValue id;  // echoed back unchanged, never interpreted
  std::string method;
  RPCObject params;
};

struct RPCNotification {
  std::string method;
  RPCObject params;
};

struct RPCErrorAnswer {
  std::int64_t code = -1;
  std::string message;
};

struct RPCResponse {
  std::int64_t id = 0;
  // Set when the message carried an "error" object; `result` is then unused.
  std::optional<RPCErrorAnswer> error;
  RPCObject result;
};

using RPCIncoming = std::variant<RPCServerRequest, RPCNotification, RPCResponse>;

// What one incoming message is; nothing for a message to drop (not JSON, not
// an object, no recognisable shape, or a response whose id is no number).
std::optional<RPCIncoming> classifyRPCMessage(std::string_view bytes);
std::optional<RPCIncoming> classifyRPCJson(Json message);

enum class RPCFraming { stdio, webSocket };

// Compact JSON of each outgoing shape. Throws the JSON library's error when a
// string is not valid UTF-8.
std::string encodeRPCRequest(RPCFraming framing, std::int64_t id, std::string_view method, const RPCObject& params);
std::string encodeRPCNotification(RPCFraming framing, std::string_view method,
                                  const std::optional<RPCObject>& params = std::nullopt);
std::string encodeRPCResult(RPCFraming framing, const RPCValue& id, const RPCObject& result);
std::string encodeRPCError(RPCFraming framing, const RPCValue& id, std::int64_t code, std::string_view message);

// The "initialize" params the host sends on either transport.
RPCObject codexInitializeParams();

}  // namespace hx
