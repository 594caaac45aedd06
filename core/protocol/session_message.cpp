#include "core/protocol/session_message.h"

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"

namespace hx {
namespace {

using Self = SessionMessage;

// Cases without payload write the empty object and read any object.
template <class C>
concept EmptyCase = std::is_empty_v<C>;

template <EmptyCase C>
Json payload(const C&) {
  return Json::object();
}
Json payload(const Self::CaptureSurface& m) {
  return JsonObjectWriter().put("_0", m.surface).take();
}
Json payload(const Self::FollowIPhoneSimulator& m) {
  return JsonObjectWriter().put("_0", m.follow).take();
}
Json payload(const Self::SelectSimulatorWindow& m) {
  return JsonObjectWriter().put("preferredModel", m.preferredModel).take();
}
Json payload(const Self::Terminal& m) {
  return JsonObjectWriter().put("_0", m.terminal).put("_1", m.bytes).take();
}
Json payload(const Self::Input& m) { return JsonObjectWriter().put("_0", m.packet).take(); }
Json payload(const Self::Cursor& m) { return JsonObjectWriter().put("_0", m.state).take(); }
Json payload(const Self::Clipboard& m) { return JsonObjectWriter().put("_0", m.chunk).take(); }
Json payload(const Self::DownloadSelection& m) {
  return JsonObjectWriter().put("_0", m.stream).take();
}
Json payload(const Self::FileStream& m) {
  return JsonObjectWriter().put("_0", m.stream).put("_1", m.frame).take();
}
Json payload(const Self::FileReceipt& m) {
  return JsonObjectWriter().put("_0", m.stream).put("_1", m.serial).put("_2", m.accepted).take();
}
Json payload(const Self::OpenMissionControl& m) {
  return JsonObjectWriter().put("sessionID", m.sessionID).put("hostTime", m.hostTime).take();
}
Json payload(const Self::ClipboardAcknowledged& m) {
  return JsonObjectWriter().put("_0", m.id).take();
}
Json payload(const Self::CursorPosition& m) { return JsonObjectWriter().put("_0", m.state).take(); }
Json payload(const Self::Statistics& m) {
  return JsonObjectWriter().put("_0", m.statistics).take();
}
Json payload(const Self::Status& m) { return JsonObjectWriter().put("_0", m.text).take(); }

template <EmptyCase C>
C read(std::type_identity<C>, const JsonObjectReader&) {
  return {};
}
Self::CaptureSurface read(std::type_identity<Self::CaptureSurface>, const JsonObjectReader& r) {
  return {r.required<CaptureSurface>("_0")};
}
Self::FollowIPhoneSimulator read(std::type_identity<Self::FollowIPhoneSimulator>,
                                 const JsonObjectReader& r) {
  return {r.required<bool>("_0")};
}
Self::SelectSimulatorWindow read(std::type_identity<Self::SelectSimulatorWindow>,
                                 const JsonObjectReader& r) {
  return {r.optional<std::string>("preferredModel")};
}
Self::Terminal read(std::type_identity<Self::Terminal>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0"), r.required<Bytes>("_1")};
}
Self::Input read(std::type_identity<Self::Input>, const JsonObjectReader& r) {
  return {r.required<InputPacket>("_0")};
}
Self::Cursor read(std::type_identity<Self::Cursor>, const JsonObjectReader& r) {
  return {r.required<CursorState>("_0")};
}
Self::Clipboard read(std::type_identity<Self::Clipboard>, const JsonObjectReader& r) {
  return {r.required<ClipboardChunk>("_0")};
}
Self::DownloadSelection read(std::type_identity<Self::DownloadSelection>,
                             const JsonObjectReader& r) {
  return {r.required<Uuid>("_0")};
}
Self::FileStream read(std::type_identity<Self::FileStream>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0"), r.required<ClipboardStreamFrame>("_1")};
}
Self::FileReceipt read(std::type_identity<Self::FileReceipt>, const JsonObjectReader& r) {
  return {r.required<Uuid>("_0"), r.required<std::int64_t>("_1"), r.required<bool>("_2")};
}
Self::OpenMissionControl read(std::type_identity<Self::OpenMissionControl>,
                              const JsonObjectReader& r) {
  return {r.required<Uuid>("sessionID"), r.required<double>("hostTime")};
}
Self::ClipboardAcknowledged read(std::type_identity<Self::ClipboardAcknowledged>,
                                 const JsonObjectReader& r) {
  return {r.required<Uuid>("_0")};
}
Self::CursorPosition read(std::type_identity<Self::CursorPosition>, const JsonObjectReader& r) {
  return {r.required<CursorState>("_0")};
}
Self::Statistics read(std::type_identity<Self::Statistics>, const JsonObjectReader& r) {
  return {r.required<SessionStatistics>("_0")};
}
Self::Status read(std::type_identity<Self::Status>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0")};
}

bool exceedsDataChannel(std::string_view text) {
  return text.size() > static_cast<std::size_t>(ProtocolLimits::dataChannelBytes);
}

}  // namespace

std::string SessionMessage::dataChannelText() const {
  std::string text = dumpJson(toJson());
  if (exceedsDataChannel(text)) throw ConnectionFault::oversizedMessage();
  return text;
}

SessionMessage SessionMessage::fromDataChannel(std::string_view text) {
  if (exceedsDataChannel(text)) throw ConnectionFault::oversizedMessage();
  return decodeJson<SessionMessage>(text);
}

Json SessionMessage::toJson() const {
  return encodeCase(*this, [](const auto& c) { return payload(c); });
}

SessionMessage SessionMessage::fromJson(const Json& json) {
  return decodeCase<SessionMessage>(
      json, [](auto type, const JsonObjectReader& r) { return read(type, r); });
}

}  // namespace hx
