#include "core/chat/chat_history_cursor.h"

#include "core/codec/json_codec.h"

namespace hx {

Json ChatHistoryCursor::toJson() const {
  return JsonObjectWriter()
      .put("batch", batch)
      .put("turn", turn)
      .put("role", role)
      .put("sequence", sequence)
      .take();
}

ChatHistoryCursor ChatHistoryCursor::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatHistoryCursor");
  return ChatHistoryCursor{
      .batch = r.optional<std::string>("batch"),
      .turn = r.required<std::string>("turn"),
      .role = r.required<std::string>("role"),
      .sequence = r.required<std::int64_t>("sequence"),
  };
}

}  // namespace hx
