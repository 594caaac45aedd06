#include "core/chat/chat_side_chat_reply.h"

#include "core/codec/json_codec.h"

namespace hx {

Json ChatSideChatReply::toJson() const {
  return JsonObjectWriter()
      .put("parentThreadID", parentThreadID)
      .put("sideThreadID", sideThreadID)
      .put("question", question)
      .put("answer", answer)
      .put("trace", trace)
      .put("isStreaming", isStreaming)
      .put("error", error)
      .take();
}

ChatSideChatReply ChatSideChatReply::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatSideChatReply");
  return ChatSideChatReply{
      .parentThreadID = r.required<std::string>("parentThreadID"),
      .sideThreadID = r.required<std::string>("sideThreadID"),
      .question = r.required<std::string>("question"),
      .answer = r.required<std::string>("answer"),
      .trace = r.optional<ChatTurnTrace>("trace"),
      .isStreaming = r.required<bool>("isStreaming"),
      .error = r.optional<std::string>("error"),
  };
}

}  // namespace hx
