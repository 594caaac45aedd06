#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"

namespace hx {

// A chat command the user gives by name in the composer.
struct ChatSlashActionRequest {
  enum class Command {
    plan,     // plan mode on or off
    goalSet,  // the goal in the argument
    goalClear,
    compact,
    fork,
    side,            // a side question, the question in the argument
    review,          // a code review
    takeover,        // fork the chat into a thread of the host's own
    createWorktree,  // move the chat into a new git worktree
  };

  // What a review compares against.
  struct ReviewTarget {
    enum class Kind { uncommittedChanges, baseBranch, custom };
    Kind kind = Kind::uncommittedChanges;
    // The branch, or the custom review instructions.
    std::string text;
    friend bool operator==(const ReviewTarget&, const ReviewTarget&) = default;
  };

  Command command = Command::plan;
  std::optional<std::string> argument;
  // The branch a review compares against; wins over the argument when given.
  std::optional<std::string> baseBranch;

  // Whether a plan command leaves plan mode on: "off", "exit", "default",
  // "false", "0" turn it off, "on", "plan", "true", "1" on (trimmed, any
  // case); anything else, or no argument, switches to the other state.
  bool turnsPlanModeOn(bool planModeNow) const;
  // What a review command reviews: a non-empty baseBranch; else "base:" and a
  // branch (any case of "base:"); "base:" alone, a blank or no argument the
  // uncommitted changes; any other text custom instructions.
  ReviewTarget reviewTarget() const;

  Json toJson() const;
  static ChatSlashActionRequest fromJson(const Json& json);
  friend bool operator==(const ChatSlashActionRequest&, const ChatSlashActionRequest&) = default;
};

template <>
struct RawValues<ChatSlashActionRequest::Command> {
  using C = ChatSlashActionRequest::Command;
  static constexpr std::array table{
      std::pair{C::plan, std::string_view("plan")},
      std::pair{C::goalSet, std::string_view("goalSet")},
      std::pair{C::goalClear, std::string_view("goalClear")},
      std::pair{C::compact, std::string_view("compact")},
      std::pair{C::fork, std::string_view("fork")},
      std::pair{C::side, std::string_view("side")},
      std::pair{C::review, std::string_view("review")},
      std::pair{C::takeover, std::string_view("takeover")},
      std::pair{C::createWorktree, std::string_view("createWorktree")},
  };
};

}  // namespace hx
