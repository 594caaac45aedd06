#include "core/protocol/input_packet.h"

#include "core/codec/json_codec.h"

namespace hx {

Json InputPacket::toJson() const {
  return JsonObjectWriter()
      .put("sessionID", sessionID)
      .put("sequence", sequence)
      .put("event", event)
      .put("surfaceID", surfaceID)
      .put("pointerSequence", pointerSequence)
      .put("hostTime", hostTime)
      .take();
}

InputPacket InputPacket::fromJson(const Json& json) {
  JsonObjectReader r(json, "InputPacket");
  return InputPacket{
      .sessionID = r.required<Uuid>("sessionID"),
      .sequence = r.required<std::uint64_t>("sequence"),
      .event = r.required<InputEvent>("event"),
      .surfaceID = r.optional<Uuid>("surfaceID"),
      .pointerSequence = r.optional<std::uint64_t>("pointerSequence"),
      .hostTime = r.optional<double>("hostTime"),
  };
}

}  // namespace hx
