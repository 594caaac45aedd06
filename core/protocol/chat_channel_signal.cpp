#include "core/protocol/chat_channel_signal.h"

#include "core/codec/json_codec.h"

namespace hx {

Json ChatChannelSignal::toJson() const {
  return JsonObjectWriter()
      .put("connectionID", connectionID)
      .put("kind", kind)
      .put("sdp", sdp)
      .put("candidateSDP", candidateSDP)
      .put("candidateMid", candidateMid)
      .put("candidateIndex", candidateIndex)
      .take();
}

ChatChannelSignal ChatChannelSignal::fromJson(const Json& json) {
  JsonObjectReader r(json, "ChatChannelSignal");
  return ChatChannelSignal{
      .connectionID = r.required<Uuid>("connectionID"),
      .kind = r.required<std::string>("kind"),
      .sdp = r.optional<std::string>("sdp"),
      .candidateSDP = r.optional<std::string>("candidateSDP"),
      .candidateMid = r.optional<std::string>("candidateMid"),
      .candidateIndex = r.optional<std::int32_t>("candidateIndex"),
  };
}

}  // namespace hx
