#include "core/protocol/signal_message.h"

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Self = SignalMessage;

Json payload(const Self::LockedUse& m) { return JsonObjectWriter().put("_0", m.message).take(); }
Json payload(const Self::Challenge& c) { return JsonObjectWriter().put("_0", c.challenge).take(); }
Json payload(const Self::Authenticate& a) {
  return JsonObjectWriter().put("_0", a.authentication).take();
}
Json payload(const Self::Authenticated& a) {
  return JsonObjectWriter().put("_0", a.capabilities).take();
}
Json payload(const Self::ResizeDisplay& r) {
  return JsonObjectWriter()
      .put("sessionID", r.sessionID)
      .put("width", r.width)
      .put("height", r.height)
      .take();
}
Json payload(const Self::Start& s) { return JsonObjectWriter().put("_0", s.request).take(); }
Json payload(const Self::Started& s) { return JsonObjectWriter().put("_0", s.sessionID).take(); }
Json payload(const Self::Busy& b) { return JsonObjectWriter().put("_0", b.holder).take(); }
Json payload(const Self::End&) { return Json::object(); }
Json payload(const Self::Ping&) { return Json::object(); }
Json payload(const Self::Pong&) { return Json::object(); }
Json payload(const Self::Sdp& s) {
  return JsonObjectWriter().put("type", s.type).put("value", s.value).take();
}
Json payload(const Self::Ice& i) {
  return JsonObjectWriter().put("sdp", i.sdp).put("mid", i.mid).put("index", i.index).take();
}
Json payload(const Self::Error& e) {
  return JsonObjectWriter().put("_0", e.message).put("failure", e.failure).take();
}
Json payload(const Self::Status& s) { return JsonObjectWriter().put("_0", s.message).take(); }
Json payload(const Self::Quality& q) {
  return JsonObjectWriter()
      .put("_0", q.quality)
      .put("frameRate", q.frameRate)
      .put("requestID", q.requestID)
      .put("experience", q.experience)
      .take();
}

Self::LockedUse read(std::type_identity<Self::LockedUse>, const JsonObjectReader& r) {
  return {r.required<LockedUseMessage>("_0")};
}
Self::Challenge read(std::type_identity<Self::Challenge>, const JsonObjectReader& r) {
  return {r.required<hx::Challenge>("_0")};
}
Self::Authenticate read(std::type_identity<Self::Authenticate>, const JsonObjectReader& r) {
  return {r.required<Authentication>("_0")};
}
Self::Authenticated read(std::type_identity<Self::Authenticated>, const JsonObjectReader& r) {
  return {r.required<HostCapabilities>("_0")};
}
Self::ResizeDisplay read(std::type_identity<Self::ResizeDisplay>, const JsonObjectReader& r) {
  return {r.required<Uuid>("sessionID"), r.required<std::int64_t>("width"),
          r.required<std::int64_t>("height")};
}
Self::Start read(std::type_identity<Self::Start>, const JsonObjectReader& r) {
  return {r.required<SessionRequest>("_0")};
}
Self::Started read(std::type_identity<Self::Started>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0")};
}
Self::Busy read(std::type_identity<Self::Busy>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0")};
}
Self::End read(std::type_identity<Self::End>, const JsonObjectReader&) { return {}; }
Self::Ping read(std::type_identity<Self::Ping>, const JsonObjectReader&) { return {}; }
Self::Pong read(std::type_identity<Self::Pong>, const JsonObjectReader&) { return {}; }
Self::Sdp read(std::type_identity<Self::Sdp>, const JsonObjectReader& r) {
  return {r.required<std::string>("type"), r.required<std::string>("value")};
}
Self::Ice read(std::type_identity<Self::Ice>, const JsonObjectReader& r) {
  return {r.required<std::string>("sdp"), r.optional<std::string>("mid"),
          r.required<std::int32_t>("index")};
}
Self::Error read(std::type_identity<Self::Error>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0"), r.optional<DesktopFailureReason>("failure")};
}
Self::Status read(std::type_identity<Self::Status>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0")};
}
Self::Quality read(std::type_identity<Self::Quality>, const JsonObjectReader& r) {
  return {r.required<hx::Quality>("_0"), r.optional<VideoFrameRate>("frameRate"),
          r.optional<Uuid>("requestID"), r.optional<DesktopExperienceMode>("experience")};
}

}  // namespace

Json SignalMessage::toJson() const {
  return encodeCase(*this, [](const auto& c) { return payload(c); });
}

SignalMessage SignalMessage::fromJson(const Json& json) {
  return decodeCase<SignalMessage>(
      json, [](auto type, const JsonObjectReader& r) { return read(type, r); });
}

}  // namespace hx
