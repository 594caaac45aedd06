#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// A comment the user attaches to lines of a changed file in the review views.
struct ChatInlineReviewComment {
  Uuid id;
  // The path as the diff shows it.
  std::string filePath;
  std::int64_t startLine = 0;
  // Equal to startLine for a comment on one line.
  std::int64_t endLine = 0;
  // The code the comment refers to.
  std::string snippet;
  std::string comment;

  // The text of the one chat message that hands the comments, in the order the
  // user made them, to Codex; empty for no comments (nothing is sent then).
  static std::string reviewPrompt(std::span<const ChatInlineReviewComment> comments);

  Json toJson() const;
  static ChatInlineReviewComment fromJson(const Json& json);
  friend bool operator==(const ChatInlineReviewComment&, const ChatInlineReviewComment&) = default;
};

}  // namespace hx
