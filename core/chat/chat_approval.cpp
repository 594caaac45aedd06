#include "core/chat/chat_approval.h"

#include "core/codec/json_codec.h"

namespace hx {

Json ChatApproval::DecisionOption::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("label", label)
      .put("destructive", destructive)
      .take();
}

ChatApproval::DecisionOption ChatApproval::DecisionOption::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatApproval.DecisionOption");
  return DecisionOption{
      .id = r.required<std::string>("id"),
      .label = r.required<std::string>("label"),
      .destructive = r.required<bool>("destructive"),
  };
}

Json ChatApproval::ChoiceOption::toJson() const {
  return JsonObjectWriter().put("label", label).put("description", description).take();
}

ChatApproval::ChoiceOption ChatApproval::ChoiceOption::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatApproval.ChoiceOption");
  return ChoiceOption{
      .label = r.required<std::string>("label"),
      .description = r.required<std::string>("description"),
  };
}

Json ChatApproval::QuestionItem::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("header", header)
      .put("text", text)
      .put("choices", choices)
      .put("choiceDetails", choiceDetails)
      .put("isSecret", isSecret)
      .put("isOptional", isOptional)
      .put("isBoolean", isBoolean)
      .put("allowCustomInput", allowCustomInput)
      .put("placeholder", placeholder)
      .take();
}

ChatApproval::QuestionItem ChatApproval::QuestionItem::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatApproval.QuestionItem");
  return QuestionItem{
      .id = r.required<std::string>("id"),
      .header = r.optional<std::string>("header").value_or(""),
      .text = r.required<std::string>("text"),
      .choices =
          r.optional<std::vector<std::string>>("choices").value_or(std::vector<std::string>{}),
      .choiceDetails = r.optional<std::vector<ChoiceOption>>("choiceDetails")
                           .value_or(std::vector<ChoiceOption>{}),
      .isSecret = r.optional<bool>("isSecret").value_or(false),
      .isOptional = r.optional<bool>("isOptional").value_or(false),
      .isBoolean = r.optional<bool>("isBoolean").value_or(false),
      .allowCustomInput = r.optional<bool>("allowCustomInput").value_or(false),
      .placeholder = r.optional<std::string>("placeholder").value_or(""),
  };
}

Json ChatApproval::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("room", room)
      .put("kind", kind)
      .put("title", title)
      .put("detail", detail)
      .put("threadID", threadID)
      .put("projectID", projectID)
      .put("threadTitle", threadTitle)
      .put("command", command)
      .put("cwd", cwd)
      .put("url", url)
      .put("serverName", serverName)
      .put("decisions", decisions)
      .put("questions", questions)
      .take();
}

ChatApproval ChatApproval::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatApproval");
  const std::optional<Uuid> id = r.optional<Uuid>("id");
  return ChatApproval{
      .id = id ? *id : Uuid::random(),
      .room = r.optional<Uuid>("room"),
      .kind = r.optional<Kind>("kind").value_or(Kind::commandExecution),
      .title = r.required<std::string>("title"),
      .detail = r.required<std::string>("detail"),
      .threadID = r.optional<std::string>("threadID"),
      .projectID = r.optional<std::string>("projectID"),
      .threadTitle = r.optional<std::string>("threadTitle"),
      .command = r.optional<std::string>("command"),
      .cwd = r.optional<std::string>("cwd"),
      .url = r.optional<std::string>("url"),
      .serverName = r.optional<std::string>("serverName"),
      .decisions = r.optional<std::vector<DecisionOption>>("decisions"),
      .questions = r.optional<std::vector<QuestionItem>>("questions"),
  };
}

}  // namespace hx
