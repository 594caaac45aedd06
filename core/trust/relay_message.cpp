#include "core/trust/relay_message.h"

#include "core/codec/json_codec.h"
#include "core/protocol/domain_labels.h"

namespace hx {

Bytes RelayMessage::transcript(std::string_view nonce, std::string_view id,
                               std::string_view endpoint) {
  std::string text(DomainLabels::relayChallenge);
  text += nonce;
  text += '/';
  text += id;
  text += '/';
  text += endpoint;
  return Bytes(text.begin(), text.end());
}

Json RelayMessage::toJson() const {
  return JsonObjectWriter()
      .put("type", type)
      .put("nonce", nonce)
      .put("pairingCode", pairingCode)
      .put("device", device)
      .put("signature", signature)
      .put("token", token)
      .put("endpoint", endpoint)
      .put("to", to)
      .put("toEndpoint", toEndpoint)
      .put("from", from)
      .put("fromEndpoint", fromEndpoint)
      .put("payload", payload)
      .put("devices", devices)
      .put("ice", ice)
      .put("error", error)
      .put("runID", runID)
      .put("eventID", eventID)
      .put("logicalSession", logicalSession)
      .put("engineInstance", engineInstance)
      .put("stage", stage)
      .put("detail", detail)
      .put("network", network)
      .put("path", path)
      .put("build", build)
      .put("errorClass", errorClass)
      .put("counts", counts)
      .take();
}

RelayMessage RelayMessage::fromJson(const Json& json) {
  JsonObjectReader r(json, "RelayMessage");
  RelayMessage m(r.required<std::string>("type"));
  m.nonce = r.optional<std::string>("nonce");
  m.pairingCode = r.optional<std::string>("pairingCode");
  m.device = r.optional<RelayDevice>("device");
  m.signature = r.optional<Bytes>("signature");
  m.token = r.optional<std::string>("token");
  m.endpoint = r.optional<std::string>("endpoint");
  m.to = r.optional<std::string>("to");
  m.toEndpoint = r.optional<std::string>("toEndpoint");
  m.from = r.optional<std::string>("from");
  m.fromEndpoint = r.optional<std::string>("fromEndpoint");
  m.payload = r.optional<Bytes>("payload");
  m.devices = r.optional<std::vector<RelayDevice>>("devices");
  m.ice = r.optional<std::vector<RelayICE>>("ice");
  m.error = r.optional<std::string>("error");
  m.runID = r.optional<std::string>("runID");
  m.eventID = r.optional<std::string>("eventID");
  m.logicalSession = r.optional<std::string>("logicalSession");
  m.engineInstance = r.optional<std::string>("engineInstance");
  m.stage = r.optional<std::string>("stage");
  m.detail = r.optional<std::string>("detail");
  m.network = r.optional<std::string>("network");
  m.path = r.optional<std::string>("path");
  m.build = r.optional<std::string>("build");
  m.errorClass = r.optional<std::string>("errorClass");
  m.counts = r.optional<std::map<std::string, std::int64_t>>("counts");
  return m;
}

}  // namespace hx
