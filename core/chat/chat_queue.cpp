#include "core/chat/chat_queue.h"

#include "core/codec/json_codec.h"

namespace hx {

Json ChatQueuedSubmissionItem::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("clientMessageID", clientMessageID)
      .put("text", text)
      .take();
}

ChatQueuedSubmissionItem ChatQueuedSubmissionItem::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatQueuedSubmissionItem");
  return ChatQueuedSubmissionItem{
      .id = r.required<std::string>("id"),
      .clientMessageID = r.required<std::string>("clientMessageID"),
      .text = r.required<std::string>("text"),
  };
}

Json ChatQueueActionRequest::toJson() const {
  return JsonObjectWriter()
      .put("action", action)
      .put("submissionID", submissionID)
      .put("text", text)
      .put("orderedIDs", orderedIDs)
      .put("clientMessageID", clientMessageID)
      .take();
}

ChatQueueActionRequest ChatQueueActionRequest::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatQueueActionRequest");
  return ChatQueueActionRequest{
      .action = r.required<Action>("action"),
      .submissionID = r.optional<std::string>("submissionID"),
      .text = r.optional<std::string>("text"),
      .orderedIDs = r.optional<std::vector<std::string>>("orderedIDs"),
      .clientMessageID = r.optional<std::string>("clientMessageID"),
  };
}

}  // namespace hx
