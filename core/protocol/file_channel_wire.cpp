#include "core/protocol/file_channel_wire.h"

#include <algorithm>
#include <cstring>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"

namespace hx {
namespace {

using Purpose = FileTransferPurposeWire;
using Control = FileChannelControl;

Json payload(const Purpose::Downloads&) { return Json::object(); }
Json payload(const Purpose::Clipboard&) { return Json::object(); }
Json payload(const Purpose::Chat& c) {
  return JsonObjectWriter()
      .put("requestID", c.requestID)
      .put("roomID", c.roomID)
      .put("project", c.project)
      .put("thread", c.thread)
      .put("caption", c.caption)
      .take();
}

Purpose::Downloads read(std::type_identity<Purpose::Downloads>, const JsonObjectReader&) {
  return {};
}
Purpose::Clipboard read(std::type_identity<Purpose::Clipboard>, const JsonObjectReader&) {
  return {};
}
Purpose::Chat read(std::type_identity<Purpose::Chat>, const JsonObjectReader& r) {
  return {r.required<Uuid>("requestID"), r.required<Uuid>("roomID"),
          r.optional<std::string>("project"), r.optional<std::string>("thread"),
          r.optional<std::string>("caption")};
}

Json payload(const Control::Start& s) {
  return JsonObjectWriter()
      .put("id", s.id)
      .put("names", s.names)
      .put("total", s.total)
      .put("purpose", s.purpose)
      .take();
}
Json payload(const Control::File& f) {
  return JsonObjectWriter().put("id", f.id).put("name", f.name).put("size", f.size).take();
}
Json payload(const Control::Checkpoint& c) {
  return JsonObjectWriter().put("id", c.id).put("serial", c.serial).take();
}
Json payload(const Control::Finish& f) {
  return JsonObjectWriter().put("id", f.id).put("serial", f.serial).take();
}
Json payload(const Control::Receipt& r) {
  return JsonObjectWriter()
      .put("id", r.id)
      .put("serial", r.serial)
      .put("ok", r.ok)
      .put("savedPaths", r.savedPaths)
      .put("error", r.error)
      .take();
}
Json payload(const Control::Cancel& c) {
  return JsonObjectWriter().put("id", c.id).put("reason", c.reason).take();
}
Json payload(const Control::PullSelection& p) { return JsonObjectWriter().put("id", p.id).take(); }
Json payload(const Control::PullChatAttachment& p) {
  return JsonObjectWriter().put("id", p.id).put("reference", p.reference).take();
}

Control::Start read(std::type_identity<Control::Start>, const JsonObjectReader& r) {
  return {r.required<Uuid>("id"), r.required<std::vector<std::string>>("names"),
          r.required<std::int64_t>("total"), r.required<Purpose>("purpose")};
}
Control::File read(std::type_identity<Control::File>, const JsonObjectReader& r) {
  return {r.required<Uuid>("id"), r.required<std::string>("name"),
          r.required<std::uint64_t>("size")};
}
Control::Checkpoint read(std::type_identity<Control::Checkpoint>, const JsonObjectReader& r) {
  return {r.required<Uuid>("id"), r.required<std::int64_t>("serial")};
}
Control::Finish read(std::type_identity<Control::Finish>, const JsonObjectReader& r) {
  return {r.required<Uuid>("id"), r.required<std::int64_t>("serial")};
}
Control::Receipt read(std::type_identity<Control::Receipt>, const JsonObjectReader& r) {
  return {r.required<Uuid>("id"), r.required<std::int64_t>("serial"), r.required<bool>("ok"),
          r.optional<std::vector<std::string>>("savedPaths"), r.optional<std::string>("error")};
}
Control::Cancel read(std::type_identity<Control::Cancel>, const JsonObjectReader& r) {
  return {r.required<Uuid>("id"), r.optional<std::string>("reason")};
}
Control::PullSelection read(std::type_identity<Control::PullSelection>,
                            const JsonObjectReader& r) {
  return {r.required<Uuid>("id")};
}
Control::PullChatAttachment read(std::type_identity<Control::PullChatAttachment>,
                                 const JsonObjectReader& r) {
  return {r.required<Uuid>("id"), r.required<ChatAttachmentReference>("reference")};
}

}  // namespace

Json ChatAttachmentReference::toJson() const {
  return JsonObjectWriter().put("room", room).put("message", message).take();
}

ChatAttachmentReference ChatAttachmentReference::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatAttachmentReference");
  return {r.required<Uuid>("room"), r.required<Uuid>("message")};
}

Json FileTransferPurposeWire::toJson() const {
  return encodeCase(*this, [](const auto& c) { return payload(c); });
}

FileTransferPurposeWire FileTransferPurposeWire::fromJson(const Json& json) {
  return decodeCase<FileTransferPurposeWire>(
      json, [](auto type, const JsonObjectReader& r) { return read(type, r); });
}

const Uuid& FileChannelControl::id() const {
  return std::visit([](const auto& c) -> const Uuid& { return c.id; }, value);
}

Json FileChannelControl::toJson() const {
  return encodeCase(*this, [](const auto& c) { return payload(c); });
}

FileChannelControl FileChannelControl::fromJson(const Json& json) {
  return decodeCase<FileChannelControl>(
      json, [](auto type, const JsonObjectReader& r) { return read(type, r); });
}

Json FileTransferSignal::toJson() const {
  return JsonObjectWriter()
      .put("connectionID", connectionID)
      .put("kind", kind)
      .put("sdp", sdp)
      .put("candidateSDP", candidateSDP)
      .put("candidateMid", candidateMid)
      .put("candidateIndex", candidateIndex)
      .take();
}

FileTransferSignal FileTransferSignal::fromJson(const Json& json) {
  const JsonObjectReader r(json, "FileTransferSignal");
  return {r.required<Uuid>("connectionID"),         r.required<std::string>("kind"),
          r.optional<std::string>("sdp"),           r.optional<std::string>("candidateSDP"),
          r.optional<std::string>("candidateMid"), r.optional<std::int32_t>("candidateIndex")};
}

std::string FileTransferSignal::text() const { return encodeJson(*this); }

FileTransferSignal FileTransferSignal::fromText(std::string_view text) {
  return decodeJson<FileTransferSignal>(text);
}

namespace FileChannelWire {

Bytes encodeChunk(const Uuid& id, ByteView data) {
  Bytes out(chunkHeaderBytes + data.size());
  out[0] = chunkType;
  std::memcpy(out.data() + 1, id.bytes().data(), 16);
  if (!data.empty()) std::memcpy(out.data() + chunkHeaderBytes, data.data(), data.size());
  return out;
}

Bytes encode(const FileChannelFrame& frame) {
  if (const auto* chunk = frame.get<FileChannelFrame::Chunk>()) {
    return encodeChunk(chunk->id, chunk->data);
  }
  const std::string text = encodeJson(frame.get<FileChannelFrame::Control>()->control);
  Bytes out;
  out.reserve(1 + text.size());
  out.push_back(controlType);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

FileChannelFrame decode(ByteView message) {
  // A peer's message is bounded by what a data channel carries; anything
  // longer is refused before a byte of it is parsed.
  if (message.empty() || message.size() > std::size_t(ProtocolLimits::dataChannelBytes)) {
    throw ConnectionFault::invalidMessage();
  }
  switch (message[0]) {
    case chunkType: {
      if (message.size() < chunkHeaderBytes) throw ConnectionFault::invalidMessage();
      std::array<std::uint8_t, 16> id{};
      std::copy_n(message.begin() + 1, 16, id.begin());
      return FileChannelFrame::Chunk{Uuid(id), Bytes(message.begin() + chunkHeaderBytes,
                                                     message.end())};
    }
    case controlType: {
      const std::string_view text(reinterpret_cast<const char*>(message.data()) + 1,
                                  message.size() - 1);
      return FileChannelFrame::Control{decodeJson<FileChannelControl>(text)};
    }
    default:
      throw ConnectionFault::invalidMessage();
  }
}

}  // namespace FileChannelWire
}  // namespace hx
