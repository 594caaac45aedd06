#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/git/git_operation_request.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/gitviews/chat_diff_content.h"
#include "remote/gitviews/chat_view_client.h"

namespace hx {

// What the full patch page draws.
struct GitPatchPageState {
  // The first that applies: the failure, the viewer, a spinner.
  enum class Content { failure, viewer, progress };
  Content content = Content::progress;
  std::optional<std::string> failure;
  std::string title;
  // The wrap toggle shows only while a patch is present.
  bool wrapToggle = false;
  bool wrapLines = true;

  friend bool operator==(const GitPatchPageState&, const GitPatchPageState&) = default;
};

// The page that shows one git diff, a working-tree file's or a commit's, in
// the diff viewer. While shown it loads the diff and keeps a working tree's
// current: again every 5 s while connected, and at once when the host
// reports a git change for the project or the connection or the host's tools
// come or go. An answer that comes after the page went, or after the load
// started over, changes nothing.
class GitPatchPage : public std::enable_shared_from_this<GitPatchPage> {
 public:
  static constexpr std::string_view offlineText = "Computer offline. Reconnect to view changes.";
  static constexpr std::string_view failureSymbol = "exclamationmark.circle";
  static constexpr Seconds pollInterval{5};

  static std::shared_ptr<GitPatchPage> create(EventLoop& loop, std::shared_ptr<ChatViewClient> chat,
                                              ChatWorkspaceScope scope,
                                              GitOperationRequest operation, std::string title);
  ~GitPatchPage();

  // Called after each change of what state() or viewer() give, and of the
  // client's published state (the viewer reads it).
  std::function<void()> onChange;

  // The page came into view: the load starts, and starts over at each change
  // of reloadKey().
  void appear();
  // The page went: the load is cancelled.
  void disappear();
  void toggleWrapLines();

  // None while the client is not ready or its host offers no workspace
  // tools; otherwise the project's git change counter (0 before any).
  std::optional<int> reloadKey() const;
  const std::optional<std::string>& patch() const { return patch_; }
  const std::optional<std::string>& failure() const { return failure_; }
  // The viewer of the patch, made when the first one came; the failure view
  // covers it without dropping its comments.
  const std::shared_ptr<ChatDiffContent>& viewer() const { return viewer_; }
  GitPatchPageState state() const;

 private:
  GitPatchPage(EventLoop& loop, std::shared_ptr<ChatViewClient> chat, ChatWorkspaceScope scope,
               GitOperationRequest operation, std::string title);

  void startLoad();
  static Task<void> load(std::weak_ptr<GitPatchPage> weak);
  void showPatch(std::string patch);
  void showFailure(std::string failure);
  void clientChanged();
  void changed();

  EventLoop& loop_;
  std::shared_ptr<ChatViewClient> chat_;
  ChatWorkspaceScope scope_;
  GitOperationRequest operation_;
  std::string title_;
  std::optional<std::string> patch_;
  std::optional<std::string> failure_;
  bool wrapLines_ = true;
  std::shared_ptr<ChatDiffContent> viewer_;
  // While shown: the client's changes, the key the running load is for.
  std::shared_ptr<void> observation_;
  std::optional<int> loadKey_;
  TaskHandle task_;
};

}  // namespace hx
