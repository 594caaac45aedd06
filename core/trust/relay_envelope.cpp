#include "core/trust/relay_envelope.h"

#include "core/codec/json_codec.h"

namespace hx {

Json RelayEnvelope::toJson() const {
  return JsonObjectWriter()
      .put("type", type)
      .put("hello", hello)
      .put("sequence", sequence)
      .put("ciphertext", ciphertext)
      .take();
}

RelayEnvelope RelayEnvelope::fromJson(const Json& json) {
  JsonObjectReader r(json, "RelayEnvelope");
  RelayEnvelope e(r.required<std::string>("type"));
  e.hello = r.optional<ChannelHello>("hello");
  e.sequence = r.optional<std::uint64_t>("sequence");
  e.ciphertext = r.optional<Bytes>("ciphertext");
  return e;
}

}  // namespace hx
