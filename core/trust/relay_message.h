#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/protocol/relay_ice.h"
#include "core/trust/relay_device.h"

namespace hx {

// One frame of a relay control connection, in either direction: a type and
// the few optional fields that type uses. See the relay's message table for
// which fields go with which type; decoding checks only JSON types.
struct RelayMessage {
  std::string type;
  std::optional<std::string> nonce;
  std::optional<std::string> pairingCode;
  std::optional<RelayDevice> device;
  std::optional<Bytes> signature;
  std::optional<std::string> token;
  std::optional<std::string> endpoint;
  std::optional<std::string> to;
  std::optional<std::string> toEndpoint;
  std::optional<std::string> from;
  std::optional<std::string> fromEndpoint;
  std::optional<Bytes> payload;  // "route": the UTF-8 JSON of one relay envelope
  std::optional<std::vector<RelayDevice>> devices;
  std::optional<std::vector<RelayICE>> ice;
  std::optional<std::string> error;
  // Diagnostic fields: part of the record, set and read by nothing in Halvix.
  std::optional<std::string> runID;
  std::optional<std::string> eventID;
  std::optional<std::string> logicalSession;
  std::optional<std::string> engineInstance;
  std::optional<std::string> stage;
  std::optional<std::string> detail;
  std::optional<std::string> network;
  std::optional<std::string> path;
  std::optional<std::string> build;
  std::optional<std::string> errorClass;
  std::optional<std::map<std::string, std::int64_t>> counts;

  RelayMessage() = default;
  explicit RelayMessage(std::string messageType) : type(std::move(messageType)) {}

  // The bytes a connection signs to answer the relay's challenge: the relay
  // challenge label, the nonce as received, "/", the device id, "/", the endpoint.
  static Bytes transcript(std::string_view nonce, std::string_view id, std::string_view endpoint);

  Json toJson() const;
  static RelayMessage fromJson(const Json& json);
  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

}  // namespace hx
