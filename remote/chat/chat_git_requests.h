#pragma once

// Git on the computer for the git panel: one "gitOperation" per request,
// answered by its "gitResult" or given up after a minute, and the change
// notices the git views refresh on, counted per project.
//
// Owns only the requests that wait for their answer; the counts of change
// notices are the client's published property, handed in. What it needs of
// the connection and the chat on screen comes through `Link`. Lives on the
// client's loop; an expiry that fires after the requests are gone finds
// nothing.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/chat/chat_packet.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/codec/uuid.h"
#include "core/git/git_operation_result.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/chat/chat_request_error.h"
#include "remote/chat/published.h"

namespace hx {

class ChatGitRequests {
 public:
  // A request not answered by then is given up.
  static constexpr Seconds kTimeout{60};
  static constexpr const char* kReconnectToRefreshGit = "Reconnect to refresh Git.";
  static constexpr const char* kRefreshAndTryAgain = "Refresh and try again.";
  static constexpr const char* kOpenGitAgain = "Open Git again.";

  struct Link {
    // Whether packets reach the computer now.
    std::function<bool()> ready;
    // The chat on screen, as a git operation names it.
    std::function<std::optional<ChatWorkspaceScope>()> scope;
    // Whether the computer announced its workspace tools.
    std::function<bool()> workspaceTools;
    std::function<bool(const ChatPacket&)> send;
  };

  ChatGitRequests(EventLoop& loop, Published<std::map<std::string, int>>& updates, Link link);

  // Runs one git operation on the computer for the chat `scope` names, which
  // must be the one on screen, and gives the computer's result; any number
  // may wait at once. Fails with ChatRequestError: before sending when not
  // ready, for another chat or a computer without workspace tools;
  // afterwards with the result's error, "Open Git again." for an answer that
  // no longer fits the chat on screen, "Refresh and try again." after a
  // minute, "Reconnect to refresh Git." when the connection resets.
  Task<GitOperationResult> request(GitOperationRequest operation, ChatWorkspaceScope scope);
  // The answer to request `id` for the chat `scope` names, once it comes;
  // request() sends and then waits through it.
  Completion<GitOperationResult> awaitAnswer(const Uuid& id, ChatWorkspaceScope scope);
  std::size_t waiting() const { return requests_->size(); }
  // The connection reset: every waiting request fails, once.
  void failAll();

  // "gitChanged" and "gitResult".
  void onChanged(const ChatPacket& packet);
  void onResult(const ChatPacket& packet);

 private:
  struct Waiting {
    ChatWorkspaceScope scope;
    Completion<GitOperationResult> reply;
  };
  using Requests = std::map<Uuid, Waiting>;

  static Task<void> expire(std::weak_ptr<Requests> requests, Uuid id);

  EventLoop& loop_;
  Published<std::map<std::string, int>>& updates_;
  Link link_;
  // Shared with the expiries, which hold it weakly.
  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
};

}  // namespace hx
