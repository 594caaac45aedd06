#include "core/chat/chat_inline_review_comment.h"

#include "core/chat/chat_text.h"
#include "core/codec/json_codec.h"

namespace hx {
namespace {

std::string lineRange(const ChatInlineReviewComment& c) {
  std::string range = "L" + std::to_string(c.startLine);
  if (c.endLine != c.startLine) range += "-L" + std::to_string(c.endLine);
  return range;
}

}  // namespace

std::string ChatInlineReviewComment::reviewPrompt(
    std::span<const ChatInlineReviewComment> comments) {
  if (comments.empty()) return {};
  std::string prompt = "Apply these line-level review comments to the workspace:";
  for (std::size_t i = 0; i < comments.size(); ++i) {
    const ChatInlineReviewComment& c = comments[i];
    prompt += "\n\n" + std::to_string(i + 1) + ". `" + c.filePath + "` (" + lineRange(c) + ")";
    prompt += "\nComment: " + c.comment;
    const std::string_view snippet = chat_text::trimLineBreaks(c.snippet);
    if (!snippet.empty()) {
      prompt += "\nCode:\n```\n";
      prompt += snippet;
      prompt += "\n```";
    }
  }
  return prompt;
}

Json ChatInlineReviewComment::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("filePath", filePath)
      .put("startLine", startLine)
      .put("endLine", endLine)
      .put("snippet", snippet)
      .put("comment", comment)
      .take();
}

ChatInlineReviewComment ChatInlineReviewComment::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatInlineReviewComment");
  return ChatInlineReviewComment{
      .id = r.required<Uuid>("id"),
      .filePath = r.required<std::string>("filePath"),
      .startLine = r.required<std::int64_t>("startLine"),
      .endLine = r.required<std::int64_t>("endLine"),
      .snippet = r.required<std::string>("snippet"),
      .comment = r.required<std::string>("comment"),
  };
}

}  // namespace hx
