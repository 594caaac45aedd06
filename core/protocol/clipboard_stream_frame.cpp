#include "core/protocol/clipboard_stream_frame.h"

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Frame = ClipboardStreamFrame;

Json payload(const Frame::Start& s) {
  return JsonObjectWriter().put("_0", s.names).put("downloads", s.downloads).take();
}
Json payload(const Frame::File& f) {
  return JsonObjectWriter().put("_0", f.name).put("_1", f.size).take();
}
Json payload(const Frame::Bytes& b) { return JsonObjectWriter().put("_0", b.data).take(); }
Json payload(const Frame::Checkpoint& c) { return JsonObjectWriter().put("_0", c.serial).take(); }
Json payload(const Frame::Finish& f) { return JsonObjectWriter().put("_0", f.serial).take(); }
Json payload(const Frame::Cancel&) { return Json::object(); }

Frame::Start read(std::type_identity<Frame::Start>, const JsonObjectReader& r) {
  return {r.required<std::vector<std::string>>("_0"), r.required<bool>("downloads")};
}
Frame::File read(std::type_identity<Frame::File>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0"), r.required<std::uint64_t>("_1")};
}
Frame::Bytes read(std::type_identity<Frame::Bytes>, const JsonObjectReader& r) {
  return {r.required<hx::Bytes>("_0")};
}
Frame::Checkpoint read(std::type_identity<Frame::Checkpoint>, const JsonObjectReader& r) {
  return {r.required<std::int64_t>("_0")};
}
Frame::Finish read(std::type_identity<Frame::Finish>, const JsonObjectReader& r) {
  return {r.required<std::int64_t>("_0")};
}
Frame::Cancel read(std::type_identity<Frame::Cancel>, const JsonObjectReader&) { return {}; }

}  // namespace

Json ClipboardStreamFrame::toJson() const {
  return encodeCase(*this, [](const auto& c) { return payload(c); });
}

ClipboardStreamFrame ClipboardStreamFrame::fromJson(const Json& json) {
  return decodeCase<ClipboardStreamFrame>(
      json, [](auto type, const JsonObjectReader& r) { return read(type, r); });
}

}  // namespace hx
