#include "core/protocol/clipboard_chunk.h"

#include "core/codec/json_codec.h"

namespace hx {

Json ClipboardChunk::toJson() const {
  return JsonObjectWriter()
      .put("files", files)
      .put("id", id)
      .put("index", index)
      .put("count", count)
      .put("data", data)
      .take();
}

ClipboardChunk ClipboardChunk::fromJson(const Json& json) {
  JsonObjectReader r(json, "ClipboardChunk");
  return ClipboardChunk(r.required<Uuid>("id"), r.required<std::int64_t>("index"),
                        r.required<std::int64_t>("count"), r.required<Bytes>("data"),
                        r.optional<bool>("files"));
}

}  // namespace hx
