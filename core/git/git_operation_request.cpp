#include "core/git/git_operation_request.h"

#include "core/codec/json_codec.h"

namespace hx {

template <>
struct RawValues<GitOperationRequest::Action> {
  using A = GitOperationRequest::Action;
  static constexpr std::array table{
      std::pair{A::status, std::string_view("status")},
      std::pair{A::diff, std::string_view("diff")},
      std::pair{A::fullDiff, std::string_view("fullDiff")},
      std::pair{A::readFile, std::string_view("readFile")},
      std::pair{A::stage, std::string_view("stage")},
      std::pair{A::unstage, std::string_view("unstage")},
      std::pair{A::commit, std::string_view("commit")},
      std::pair{A::switchBranch, std::string_view("switchBranch")},
      std::pair{A::createBranch, std::string_view("createBranch")},
      std::pair{A::pull, std::string_view("pull")},
      std::pair{A::push, std::string_view("push")},
      std::pair{A::listWorktrees, std::string_view("listWorktrees")},
      std::pair{A::createWorktree, std::string_view("createWorktree")},
  };
};

bool GitOperationRequest::isMutating(Action action) {
  switch (action) {
    case Action::status:
    case Action::diff:
    case Action::fullDiff:
    case Action::readFile:
    case Action::listWorktrees:
      return false;
    case Action::stage:
    case Action::unstage:
    case Action::commit:
    case Action::switchBranch:
    case Action::createBranch:
    case Action::pull:
    case Action::push:
    case Action::createWorktree:
      return true;
  }
  return false;
}

Json GitOperationRequest::toJson() const {
  return JsonObjectWriter()
      .put("action", action)
      .put("path", path)
      .put("staged", staged)
      .put("commitID", commitID)
      .put("branch", branch)
      .put("message", message)
      .put("expectedVersion", expectedVersion)
      .take();
}

GitOperationRequest GitOperationRequest::fromJson(const Json& json) {
  JsonObjectReader r(json, "GitOperationRequest");
  return GitOperationRequest{
      .action = r.required<Action>("action"),
      .path = r.optional<std::string>("path"),
      .staged = r.required<bool>("staged"),
      .commitID = r.optional<std::string>("commitID"),
      .branch = r.optional<std::string>("branch"),
      .message = r.optional<std::string>("message"),
      .expectedVersion = r.optional<std::string>("expectedVersion"),
  };
}

}  // namespace hx
