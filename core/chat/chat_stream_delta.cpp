#include "core/chat/chat_stream_delta.h"

#include "core/codec/json_codec.h"

namespace hx {

Json ChatStreamDeltaPayload::toJson() const {
  return JsonObjectWriter()
      .put("turnID", turnID)
      .put("itemID", itemID)
      .put("seq", seq)
      .put("target", target)
      .put("delta", delta)
      .put("title", title)
      .put("cwd", cwd)
      .put("startedAtMs", startedAtMs)
      .put("segmentIndex", segmentIndex)
      .put("turnSequence", turnSequence)
      .take();
}

ChatStreamDeltaPayload ChatStreamDeltaPayload::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatStreamDeltaPayload");
  return ChatStreamDeltaPayload{
      .turnID = r.required<std::string>("turnID"),
      .itemID = r.required<std::string>("itemID"),
      .seq = r.required<std::int64_t>("seq"),
      .target = r.required<Target>("target"),
      .delta = r.required<std::string>("delta"),
      .title = r.optional<std::string>("title"),
      .cwd = r.optional<std::string>("cwd"),
      .startedAtMs = r.optional<std::int64_t>("startedAtMs"),
      .segmentIndex = r.optional<std::int64_t>("segmentIndex"),
      .turnSequence = r.optional<std::int64_t>("turnSequence"),
  };
}

}  // namespace hx
