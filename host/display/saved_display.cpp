#include "host/display/saved_display.h"

#include <cmath>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

constexpr std::uint16_t kRotate90 = 2;
constexpr std::uint16_t kRotate270 = 8;

Json modeJson(const display::DisplayMode& m) {
  return JsonObjectWriter()
      .put("id", m.id)
      .put("name", m.name)
      .put("width", m.width)
      .put("height", m.height)
      .put("dotClock", m.dotClock)
      .put("hSyncStart", m.hSyncStart)
      .put("hSyncEnd", m.hSyncEnd)
      .put("hTotal", m.hTotal)
      .put("hSkew", m.hSkew)
      .put("vSyncStart", m.vSyncStart)
      .put("vSyncEnd", m.vSyncEnd)
      .put("vTotal", m.vTotal)
      .put("flags", m.flags)
      .take();
}

display::DisplayMode modeFromJson(const Json& json) {
  const JsonObjectReader r(json, "DisplayMode");
  return {r.required<std::uint32_t>("id"),         r.required<std::string>("name"),
          r.required<std::uint32_t>("width"),      r.required<std::uint32_t>("height"),
          r.required<std::uint32_t>("dotClock"),   r.required<std::uint16_t>("hSyncStart"),
          r.required<std::uint16_t>("hSyncEnd"),   r.required<std::uint16_t>("hTotal"),
          r.required<std::uint16_t>("hSkew"),      r.required<std::uint16_t>("vSyncStart"),
          r.required<std::uint16_t>("vSyncEnd"),   r.required<std::uint16_t>("vTotal"),
          r.required<std::uint32_t>("flags")};
}

}  // namespace

display::DisplayRect SavedDisplay::bounds() const {
  std::uint32_t w = mode ? mode->width : 0;
  std::uint32_t h = mode ? mode->height : 0;
  if (rotation & (kRotate90 | kRotate270)) std::swap(w, h);
  return {static_cast<std::int32_t>(std::lround(x)), static_cast<std::int32_t>(std::lround(y)), w, h};
}

Json SavedDisplay::toJson() const {
  JsonObjectWriter w;
  w.put("id", id).put("x", x).put("y", y).put("mirror", mirror);
  if (mode) w.putJson("mode", modeJson(*mode));
  return w.put("crtc", crtc).put("rotation", rotation).put("outputs", outputs).take();
}

SavedDisplay SavedDisplay::fromJson(const Json& json) {
  const JsonObjectReader r(json, "SavedDisplay");
  SavedDisplay d;
  d.id = r.required<std::uint32_t>("id");
  d.x = r.required<double>("x");
  d.y = r.required<double>("y");
  d.mirror = r.required<std::uint32_t>("mirror");
  if (const Json* mode = r.find("mode"); mode && !mode->is_null()) d.mode = modeFromJson(*mode);
  d.crtc = r.required<std::uint32_t>("crtc");
  d.rotation = r.required<std::uint16_t>("rotation");
  d.outputs = r.required<std::vector<std::string>>("outputs");
  return d;
}

}  // namespace hx
