#include "core/protocol/locked_use_message.h"

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Self = LockedUseMessage;

Json payload(const Self::Query&) { return Json::object(); }
Json payload(const Self::Status& s) { return JsonObjectWriter().put("_0", s.status).take(); }
Json payload(const Self::RegisterKey& k) {
  return JsonObjectWriter().put("_0", k.publicKey).take();
}
Json payload(const Self::Prepare& p) {
  return JsonObjectWriter().put("_0", p.requestID).put("_1", p.session).take();
}
Json payload(const Self::Challenge& c) { return JsonObjectWriter().put("_0", c.challenge).take(); }
Json payload(const Self::Proof& p) { return JsonObjectWriter().put("_0", p.proof).take(); }
Json payload(const Self::Cancel& c) { return JsonObjectWriter().put("_0", c.requestID).take(); }
Json payload(const Self::Lock& l) { return JsonObjectWriter().put("_0", l.requestID).take(); }
Json payload(const Self::Result& r) {
  return JsonObjectWriter()
      .put("_0", r.requestID)
      .put("success", r.success)
      .put("reason", r.reason)
      .take();
}

Self::Query read(std::type_identity<Self::Query>, const JsonObjectReader&) { return {}; }
Self::Status read(std::type_identity<Self::Status>, const JsonObjectReader& r) {
  return {r.required<LockedUseStatus>("_0")};
}
Self::RegisterKey read(std::type_identity<Self::RegisterKey>, const JsonObjectReader& r) {
  return {r.required<Bytes>("_0")};
}
Self::Prepare read(std::type_identity<Self::Prepare>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0"), r.required<SessionRequest>("_1")};
}
Self::Challenge read(std::type_identity<Self::Challenge>, const JsonObjectReader& r) {
  return {r.required<UnlockChallenge>("_0")};
}
Self::Proof read(std::type_identity<Self::Proof>, const JsonObjectReader& r) {
  return {r.required<UnlockProof>("_0")};
}
Self::Cancel read(std::type_identity<Self::Cancel>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0")};
}
Self::Lock read(std::type_identity<Self::Lock>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0")};
}
Self::Result read(std::type_identity<Self::Result>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0"), r.required<bool>("success"), r.optional<std::string>("reason")};
}

}  // namespace

Json LockedUseMessage::toJson() const {
  return encodeCase(*this, [](const auto& c) { return payload(c); });
}

LockedUseMessage LockedUseMessage::fromJson(const Json& json) {
  return decodeCase<LockedUseMessage>(
      json, [](auto type, const JsonObjectReader& r) { return read(type, r); });
}

}  // namespace hx
