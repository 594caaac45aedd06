#pragma once

#include <optional>
#include <string>

#include "core/chat/chat_turn_trace.h"
#include "core/codec/json_fwd.h"

namespace hx {

// The state of one side chat: a question asked beside a Codex thread and the
// answer a separate side thread gives.
struct ChatSideChatReply {
  // Empty when the client has no thread selected.
  std::string parentThreadID;
  // Empty until the side thread has been reported (the client's placeholder).
  std::string sideThreadID;
  std::string question;
  // The answer received so far.
  std::string answer;
  std::optional<ChatTurnTrace> trace;
  bool isStreaming = false;
  std::optional<std::string> error;

  // The side thread once known, else the question.
  const std::string& id() const { return sideThreadID.empty() ? question : sideThreadID; }

  Json toJson() const;
  static ChatSideChatReply fromJson(const Json& json);
  friend bool operator==(const ChatSideChatReply&, const ChatSideChatReply&) = default;
};

}  // namespace hx
