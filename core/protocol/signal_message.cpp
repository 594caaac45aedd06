#include "core/protocol/signal_message.h"

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Signal = SignalMessage;

Json payload(const Signal::LockedUse& m) { return JsonObjectWriter().put("_0", m.message).take(); }
Json payload(const Signal::Challenge& c) {
  return JsonObjectWriter().put("_0", c.challenge).take();
}
Json payload(const Signal::Authenticate& a) {
  return JsonObjectWriter().put("_0", a.authentication).take();
}
Json payload(const Signal::Authenticated& a) {
  return JsonObjectWriter().put("_0", a.capabilities).take();
}
Json payload(const Signal::ResizeDisplay& r) {
  return JsonObjectWriter()
      .put("sessionID", r.sessionID)
      .put("width", r.width)
      .put("height", r.height)
      .take();
}
Json payload(const Signal::Start& s) { return JsonObjectWriter().put("_0", s.request).take(); }
Json payload(const Signal::Started& s) { return JsonObjectWriter().put("_0", s.sessionID).take(); }
Json payload(const Signal::Busy& b) { return JsonObjectWriter().put("_0", b.holder).take(); }
Json payload(const Signal::End&) { return Json::object(); }
Json payload(const Signal::Ping&) { return Json::object(); }
Json payload(const Signal::Pong&) { return Json::object(); }
Json payload(const Signal::Sdp& s) {
  return JsonObjectWriter().put("type", s.type).put("value", s.value).take();
}
Json payload(const Signal::Ice& i) {
  return JsonObjectWriter().put("sdp", i.sdp).put("mid", i.mid).put("index", i.index).take();
}
Json payload(const Signal::Error& e) {
  return JsonObjectWriter().put("_0", e.message).put("failure", e.failure).take();
}
Json payload(const Signal::Status& s) { return JsonObjectWriter().put("_0", s.message).take(); }
Json payload(const Signal::Quality& q) {
  return JsonObjectWriter()
      .put("_0", q.quality)
      .put("frameRate", q.frameRate)
      .put("requestID", q.requestID)
      .put("experience", q.experience)
      .take();
}

Signal::LockedUse read(std::type_identity<Signal::LockedUse>, const JsonObjectReader& r) {
  return {r.required<LockedUseMessage>("_0")};
}
Signal::Challenge read(std::type_identity<Signal::Challenge>, const JsonObjectReader& r) {
  return {r.required<hx::Challenge>("_0")};
}
Signal::Authenticate read(std::type_identity<Signal::Authenticate>, const JsonObjectReader& r) {
  return {r.required<Authentication>("_0")};
}
Signal::Authenticated read(std::type_identity<Signal::Authenticated>, const JsonObjectReader& r) {
  return {r.required<HostCapabilities>("_0")};
}
Signal::ResizeDisplay read(std::type_identity<Signal::ResizeDisplay>, const JsonObjectReader& r) {
  return {r.required<Uuid>("sessionID"), r.required<std::int64_t>("width"),
          r.required<std::int64_t>("height")};
}
Signal::Start read(std::type_identity<Signal::Start>, const JsonObjectReader& r) {
  return {r.required<SessionRequest>("_0")};
}
Signal::Started read(std::type_identity<Signal::Started>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0")};
}
Signal::Busy read(std::type_identity<Signal::Busy>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0")};
}
Signal::End read(std::type_identity<Signal::End>, const JsonObjectReader&) { return {}; }
Signal::Ping read(std::type_identity<Signal::Ping>, const JsonObjectReader&) { return {}; }
Signal::Pong read(std::type_identity<Signal::Pong>, const JsonObjectReader&) { return {}; }
Signal::Sdp read(std::type_identity<Signal::Sdp>, const JsonObjectReader& r) {
  return {r.required<std::string>("type"), r.required<std::string>("value")};
}
Signal::Ice read(std::type_identity<Signal::Ice>, const JsonObjectReader& r) {
  return {r.required<std::string>("sdp"), r.optional<std::string>("mid"),
          r.required<std::int32_t>("index")};
}
Signal::Error read(std::type_identity<Signal::Error>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0"), r.optional<DesktopFailureReason>("failure")};
}
Signal::Status read(std::type_identity<Signal::Status>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0")};
}
Signal::Quality read(std::type_identity<Signal::Quality>, const JsonObjectReader& r) {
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
