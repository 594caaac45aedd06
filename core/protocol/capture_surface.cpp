#include "core/protocol/capture_surface.h"

#include "core/codec/json_codec.h"

namespace hx {
namespace {

// Two numbers: [first, second].
std::pair<double, double> readPair(const Json& json) {
  if (!json.is_array() || json.size() != 2) {
    throw DecodeError("NormalizedRect: expected an array of two numbers");
  }
  return {fromJson<double>(json[0]), fromJson<double>(json[1])};
}

}  // namespace

Json NormalizedRect::toJson() const {
  return Json::array({Json::array({hx::toJson(x), hx::toJson(y)}),
                      Json::array({hx::toJson(width), hx::toJson(height)})});
}

NormalizedRect NormalizedRect::fromJson(const Json& json) {
  if (!json.is_array() || json.size() != 2) {
    throw DecodeError("NormalizedRect: expected an array of an origin and a size");
  }
  const auto [x, y] = readPair(json[0]);
  const auto [width, height] = readPair(json[1]);
  return NormalizedRect{.x = x, .y = y, .width = width, .height = height};
}

Json CaptureSurface::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("simulator", simulator)
      .put("width", width)
      .put("height", height)
      .put("deviceScreen", deviceScreen)
      .take();
}

CaptureSurface CaptureSurface::fromJson(const Json& json) {
  JsonObjectReader r(json, "CaptureSurface");
  return CaptureSurface{
      .id = r.required<Uuid>("id"),
      .simulator = r.required<bool>("simulator"),
      .width = r.required<std::int64_t>("width"),
      .height = r.required<std::int64_t>("height"),
      .deviceScreen = r.optional<NormalizedRect>("deviceScreen"),
  };
}

}  // namespace hx
