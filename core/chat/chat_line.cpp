#include "core/chat/chat_line.h"

#include <algorithm>

#include "core/chat/name_based_id.h"
#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"

namespace hx {

Json ChatChoice::toJson() const {
  return JsonObjectWriter().put("id", id).put("name", name).take();
}

ChatChoice ChatChoice::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatChoice");
  return ChatChoice{.id = r.required<std::string>("id"), .name = r.required<std::string>("name")};
}

Json ChatAttachmentMeta::toJson() const {
  return JsonObjectWriter()
      .put("kind", kind)
      .put("names", names)
      .put("totalBytes", totalBytes)
      .put("localFiles", localFiles)
      .put("transferID", transferID)
      .take();
}

ChatAttachmentMeta ChatAttachmentMeta::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatAttachmentMeta");
  return ChatAttachmentMeta{
      .kind = r.required<std::string>("kind"),
      .names = r.required<std::vector<std::string>>("names"),
      .totalBytes = r.required<std::int64_t>("totalBytes"),
      .localFiles = r.optional<std::vector<std::string>>("localFiles"),
      .transferID = r.optional<Uuid>("transferID"),
  };
}

Uuid ChatLine::stableID(std::string_view threadID, std::string_view turnID, std::int64_t segment,
                        std::string_view role) {
  std::string name = "halvix.turnline.v1:";
  name.append(threadID).append(":").append(turnID).append(":");
  name.append(std::to_string(segment)).append(":").append(role);
  return nameBasedID(name);
}

Json ChatLine::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("role", role)
      .put("text", text)
      .put("date", date)
      .put("delivery", delivery)
      .put("attachment", attachment)
      .put("origin", origin)
      .put("codexTurnID", codexTurnID)
      .put("turnSequence", turnSequence)
      .put("isReplyPreview", isReplyPreview)
      .put("changeRevision", changeRevision)
      .put("codexItemID", codexItemID)
      .put("isStreaming", isStreaming)
      .put("isCommentary", isCommentary)
      .put("turnTrace", turnTrace)
      .take();
}

ChatLine ChatLine::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatLine");
  const std::optional<Uuid> id = r.optional<Uuid>("id");
  std::string role = r.required<std::string>("role");
  std::string text = r.required<std::string>("text");
  const std::optional<WallTime> date = r.optional<WallTime>("date");
  return ChatLine{
      .id = id ? *id : Uuid::random(),
      .role = std::move(role),
      .text = std::move(text),
      .date = date ? *date : WallTime::now(),
      .delivery = r.optional<ChatDeliveryState>("delivery"),
      .attachment = r.optional<ChatAttachmentMeta>("attachment"),
      .origin = r.optional<MessageOrigin>("origin").value_or(MessageOrigin::client),
      .codexTurnID = r.optional<std::string>("codexTurnID"),
      .turnSequence = r.optional<std::int64_t>("turnSequence").value_or(0),
      .isReplyPreview = r.optional<bool>("isReplyPreview"),
      .changeRevision = r.optional<std::int64_t>("changeRevision"),
      .codexItemID = r.optional<std::string>("codexItemID"),
      .isStreaming = r.optional<bool>("isStreaming"),
      .isCommentary = r.optional<bool>("isCommentary"),
      .turnTrace = r.optional<ChatTurnTrace>("turnTrace"),
  };
}

bool hasAssistantLine(std::span<const ChatLine> lines) {
  return std::ranges::any_of(lines, [](const ChatLine& l) { return l.role == "assistant"; });
}

bool hasTraceLine(std::span<const ChatLine> lines, std::string_view turnID) {
  return std::ranges::any_of(
      lines, [&](const ChatLine& l) { return l.codexTurnID == turnID && l.role == "trace"; });
}

bool hasFinalAssistantLine(std::span<const ChatLine> lines, std::string_view turnID) {
  return std::ranges::any_of(lines, [&](const ChatLine& l) {
    return l.codexTurnID == turnID && l.role == "assistant" && l.isReplyPreview != true;
  });
}

bool hasCodexTurnContent(std::span<const ChatLine> lines) {
  return std::ranges::any_of(
      lines, [](const ChatLine& l) { return l.role == "trace" || l.codexTurnID.has_value(); });
}

}  // namespace hx
