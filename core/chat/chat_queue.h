#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/json_fwd.h"

namespace hx {

// One message waiting in a thread's queue on the Codex app-server until Codex
// takes it up as a new turn.
struct ChatQueuedSubmissionItem {
  // The queued submission's id in the app-server.
  std::string id;
  // The id the sending client gave the message.
  std::string clientMessageID;
  std::string text;

  Json toJson() const;
  static ChatQueuedSubmissionItem fromJson(const Json& json);
  friend bool operator==(const ChatQueuedSubmissionItem&,
                         const ChatQueuedSubmissionItem&) = default;
};

// A request to list or edit a thread's queue.
struct ChatQueueActionRequest {
  enum class Action {
    list,     // send the current queue
    add,      // text, clientMessageID
    update,   // submissionID, text
    remove,   // submissionID ("delete")
    reorder,  // orderedIDs
  };

  Action action = Action::list;
  std::optional<std::string> submissionID;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> orderedIDs;
  std::optional<std::string> clientMessageID;

  Json toJson() const;
  static ChatQueueActionRequest fromJson(const Json& json);
  friend bool operator==(const ChatQueueActionRequest&, const ChatQueueActionRequest&) = default;
};

template <>
struct RawValues<ChatQueueActionRequest::Action> {
  using A = ChatQueueActionRequest::Action;
  static constexpr std::array table{
      std::pair{A::list, std::string_view("list")},
      std::pair{A::add, std::string_view("add")},
      std::pair{A::update, std::string_view("update")},
      std::pair{A::remove, std::string_view("delete")},
      std::pair{A::reorder, std::string_view("reorder")},
  };
};

}  // namespace hx
