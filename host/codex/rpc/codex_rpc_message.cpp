#include "host/codex/rpc/codex_rpc_message.h"

#include <cmath>
#include <limits>
#include <utility>

namespace hx {
namespace {

// An integer as it is, another number by its integer value (truncated). A
// number that has no 64-bit integer value (not finite, out of range) gives
// nothing: casting it would be undefined.
std::optional<std::int64_t> integerValue(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto unsignedValue = value.get<std::uint64_t>();
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(unsignedValue);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // 2^63 is exactly representable; every double below it fits.
    if (!std::isfinite(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// Moves the member out of a message that is being taken apart: params and
// results are most of a message, and copying them doubled its cost.
RPCObject takeObjectMember(Json& message, const char* key) {
  const auto it = message.find(key);
  return it == message.end() ? RPCObject{} : RPCObject(std::move(*it));
}

Json envelope(RPCFraming framing) {
  Json object = Json::object();
  if (framing == RPCFraming::webSocket) object["jsonrpc"] = "2.0";
  return object;
}

}  // namespace

std::optional<RPCIncoming> classifyRPCMessage(std::string_view bytes) {
  Json message = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::nullopt;
  return classifyRPCJson(std::move(message));
}

std::optional<RPCIncoming> classifyRPCJson(Json message) {
  if (!message.is_object()) return std::nullopt;
  const auto methodIt = message.find("method");
  const auto idIt = message.find("id");
  const bool hasId = idIt != message.end();

  if (methodIt != message.end() && methodIt->is_string()) {
    std::string method = methodIt->get<std::string>();
    if (hasId && !idIt->is_null()) {
      return RPCServerRequest{RPCValue{*idIt}, std::move(method), takeObjectMember(message, "params")};
    }
    return RPCNotification{std::move(method), takeObjectMember(message, "params")};
  }
  if (!hasId) return std::nullopt;

  const auto id = integerValue(*idIt);
  if (!id) return std::nullopt;
  RPCResponse response;
  response.id = *id;
  if (const auto errorIt = message.find("error"); errorIt != message.end() && errorIt->is_object()) {
    RPCErrorAnswer error;
    if (const auto code = errorIt->find("code"); code != errorIt->end()) error.code = integerValue(*code).value_or(-1);
    const auto text = errorIt->find("message");
    error.message = text != errorIt->end() && text->is_string() ? text->get<std::string>() : "Codex request failed";
    response.error = std::move(error);
    return response;
  }
  response.result = takeObjectMember(message, "result");
  return response;
}

std::string encodeRPCRequest(RPCFraming framing, std::int64_t id, std::string_view method, const RPCObject& params) {
  Json object = envelope(framing);
  object["id"] = id;
  object["method"] = method;
  object["params"] = params.value;
  return object.dump();
}

std::string encodeRPCNotification(RPCFraming framing, std::string_view method,
                                  const std::optional<RPCObject>& params) {
  Json object = envelope(framing);
  object["method"] = method;
  if (params) object["params"] = params->value;
  return object.dump();
}

std::string encodeRPCResult(RPCFraming framing, const RPCValue& id, const RPCObject& result) {
  Json object = envelope(framing);
  object["id"] = id.value;
  object["result"] = result.value;
  return object.dump();
}

std::string encodeRPCError(RPCFraming framing, const RPCValue& id, std::int64_t code, std::string_view message) {
  Json object = envelope(framing);
  object["id"] = id.value;
  object["error"] = Json{{"code", code}, {"message", message}};
  return object.dump();
}

RPCObject codexInitializeParams() {
  // The app-server has always been told this client's title; it stays as sent.
  return RPCObject(Json{
      {"clientInfo", {{"name", "halvix_host"}, {"title", "Orvy Host"}, {"version", "2.0"}}},
      {"capabilities",
       {{"experimentalApi", true},
        {"requiredHumanApproval", true},
        {"mcpServerOpenaiFormElicitation", true},
        {"extensions", {{"openai/form", Json::object()}}}}},
  });
}

}  // namespace hx
