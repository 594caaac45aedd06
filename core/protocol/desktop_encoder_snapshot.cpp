#include "core/protocol/desktop_encoder_snapshot.h"

#include "core/codec/json_codec.h"

namespace hx {

Json DesktopEncoderSnapshot::toJson() const {
  return JsonObjectWriter()
      .put("generation", generation)
      .put("frameBytesP50", frameBytesP50)
      .put("frameBytesP95", frameBytesP95)
      .put("frameBytesMax", frameBytesMax)
      .put("keyframeBytesMax", keyframeBytesMax)
      .put("keyframeCount", keyframeCount)
      .put("encodeMSP95", encodeMSP95)
      .put("encodeMSP99", encodeMSP99)
      .put("encodedFrames", encodedFrames)
      .put("distinctContentEncodedFrames", distinctContentEncodedFrames)
      .put("skippedBeforeEncode", skippedBeforeEncode)
      .put("replacedBeforeEncode", replacedBeforeEncode)
      .put("refinementSubmissions", refinementSubmissions)
      .put("refinementEncodedFrames", refinementEncodedFrames)
      .put("propertyStatus", propertyStatus)
      .take();
}

DesktopEncoderSnapshot DesktopEncoderSnapshot::fromJson(const Json& json) {
  JsonObjectReader r(json, "DesktopEncoderSnapshot");
  return DesktopEncoderSnapshot{
      .generation = r.required<std::int64_t>("generation"),
      .frameBytesP50 = r.optional<double>("frameBytesP50"),
      .frameBytesP95 = r.optional<double>("frameBytesP95"),
      .frameBytesMax = r.optional<std::int64_t>("frameBytesMax"),
      .keyframeBytesMax = r.optional<std::int64_t>("keyframeBytesMax"),
      .keyframeCount = r.required<std::int64_t>("keyframeCount"),
      .encodeMSP95 = r.optional<double>("encodeMSP95"),
      .encodeMSP99 = r.optional<double>("encodeMSP99"),
      .encodedFrames = r.required<std::int64_t>("encodedFrames"),
      .distinctContentEncodedFrames = r.optional<std::int64_t>("distinctContentEncodedFrames"),
      .skippedBeforeEncode = r.required<std::int64_t>("skippedBeforeEncode"),
      .replacedBeforeEncode = r.required<std::int64_t>("replacedBeforeEncode"),
      .refinementSubmissions = r.required<std::int64_t>("refinementSubmissions"),
      .refinementEncodedFrames = r.required<std::int64_t>("refinementEncodedFrames"),
      .propertyStatus = r.required<std::map<std::string, std::int64_t>>("propertyStatus"),
  };
}

}  // namespace hx
