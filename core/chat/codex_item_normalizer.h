#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chat/chat_trace_step.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// Turns one Codex thread item (as an item notification or a read-back turn
// carries it, in camelCase or snake_case) into what the chat shows: a user
// message, a commentary or final assistant message, a trace step, or nothing.
// Stateless; never fails: missing or mistyped fields take their defaults.
struct CodexItemNormalizer {
  struct UserMessage {
    std::string text;
    // The id the sending client gave the message.
    std::optional<Uuid> clientID;
    std::vector<std::string> imageNames;
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
  };
  // An assistant message written while the turn still works.
  struct CommentaryMessage {
    std::string id;
    std::string text;
    friend bool operator==(const CommentaryMessage&, const CommentaryMessage&) = default;
  };
  struct FinalAssistantMessage {
    std::string id;
    std::string text;
    friend bool operator==(const FinalAssistantMessage&, const FinalAssistantMessage&) = default;
  };
  struct Ignored {
    friend bool operator==(const Ignored&, const Ignored&) = default;
  };

  struct NormalizedItem {
    using Kind =
        std::variant<UserMessage, CommentaryMessage, FinalAssistantMessage, ChatTraceStep, Ignored>;
    Kind kind;
    std::optional<std::int64_t> startedAtMs;
    std::optional<std::int64_t> completedAtMs;
    friend bool operator==(const NormalizedItem&, const NormalizedItem&) = default;
  };

  // `status` is the step status when the item says none (running for a
  // started item, completed for a completed one); the times are used when the
  // item carries none.
  static NormalizedItem normalize(const Json& item, ChatTraceStepStatus status,
                                  std::optional<std::int64_t> startedAtMs,
                                  std::optional<std::int64_t> completedAtMs);
};

}  // namespace hx
