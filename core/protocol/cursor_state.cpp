#include "core/protocol/cursor_state.h"

#include "core/codec/json_codec.h"

namespace hx {

Json CursorState::toJson() const {
  return JsonObjectWriter()
      .put("point", point)
      .put("imagePNG", imagePNG)
      .put("hotX", hotX)
      .put("hotY", hotY)
      .put("width", width)
      .put("height", height)
      .put("pointerSequence", pointerSequence)
      .put("hostTime", hostTime)
      .take();
}

CursorState CursorState::fromJson(const Json& json) {
  JsonObjectReader r(json, "CursorState");
  return CursorState{
      .point = r.required<NormalizedPoint>("point"),
      .imagePNG = r.optional<Bytes>("imagePNG"),
      .hotX = r.required<double>("hotX"),
      .hotY = r.required<double>("hotY"),
      .width = r.required<double>("width"),
      .height = r.required<double>("height"),
      .pointerSequence = r.optional<std::uint64_t>("pointerSequence"),
      .hostTime = r.optional<double>("hostTime"),
  };
}

}  // namespace hx
