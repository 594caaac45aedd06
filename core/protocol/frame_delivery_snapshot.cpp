#include "core/protocol/frame_delivery_snapshot.h"

#include "core/codec/json_codec.h"

namespace hx {

Json FrameDeliverySnapshot::toJson() const {
  return JsonObjectWriter()
      .put("uniqueFrames", uniqueFrames)
      .put("intervalP95MS", intervalP95MS)
      .put("maximumGapMS", maximumGapMS)
      .take();
}

FrameDeliverySnapshot FrameDeliverySnapshot::fromJson(const Json& json) {
  JsonObjectReader r(json, "FrameDeliverySnapshot");
  return FrameDeliverySnapshot{
      .uniqueFrames = r.required<std::int64_t>("uniqueFrames"),
      .intervalP95MS = r.optional<double>("intervalP95MS"),
      .maximumGapMS = r.optional<double>("maximumGapMS"),
  };
}

}  // namespace hx
