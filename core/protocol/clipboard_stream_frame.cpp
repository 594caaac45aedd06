#include "core/protocol/clipboard_stream_frame.h"

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Self = ClipboardStreamFrame;

Json payload(const Self::Start& s) {
  return JsonObjectWriter().put("_0", s.names).put("downloads", s.downloads).take();
}
Json payload(const Self::File& f) {
  return JsonObjectWriter().put("_0", f.name).put("_1", f.size).take();
}
Json payload(const Self::Bytes& b) { return JsonObjectWriter().put("_0", b.data).take(); }
Json payload(const Self::Checkpoint& c) { return JsonObjectWriter().put("_0", c.serial).take(); }
Json payload(const Self::Finish& f) { return JsonObjectWriter().put("_0", f.serial).take(); }
Json payload(const Self::Cancel&) { return Json::object(); }

Self::Start read(std::type_identity<Self::Start>, const JsonObjectReader& r) {
  return {r.required<std::vector<std::string>>("_0"), r.required<bool>("downloads")};
}
Self::File read(std::type_identity<Self::File>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0"), r.required<std::uint64_t>("_1")};
}
Self::Bytes read(std::type_identity<Self::Bytes>, const JsonObjectReader& r) {
  return {r.required<hx::Bytes>("_0")};
}
Self::Checkpoint read(std::type_identity<Self::Checkpoint>, const JsonObjectReader& r) {
  return {r.required<std::int64_t>("_0")};
}
Self::Finish read(std::type_identity<Self::Finish>, const JsonObjectReader& r) {
  return {r.required<std::int64_t>("_0")};
}
Self::Cancel read(std::type_identity<Self::Cancel>, const JsonObjectReader&) { return {}; }

}  // namespace

Json ClipboardStreamFrame::toJson() const {
  return encodeCase(*this, [](const auto& c) { return payload(c); });
}

ClipboardStreamFrame ClipboardStreamFrame::fromJson(const Json& json) {
  return decodeCase<ClipboardStreamFrame>(
      json, [](auto type, const JsonObjectReader& r) { return read(type, r); });
}

}  // namespace hx
