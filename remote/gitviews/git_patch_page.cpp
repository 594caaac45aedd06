#include "remote/gitviews/git_patch_page.h"

#include <exception>
#include <utility>

#include "core/base/error_text.h"
#include "platform/runtime/cancel.h"

namespace hx {

std::shared_ptr<GitPatchPage> GitPatchPage::create(EventLoop& loop,
                                                   std::shared_ptr<ChatViewClient> chat,
                                                   ChatWorkspaceScope scope,
                                                   GitOperationRequest operation,
                                                   std::string title) {
  return std::shared_ptr<GitPatchPage>(new GitPatchPage(loop, std::move(chat), std::move(scope),
                                                        std::move(operation), std::move(title)));
}

GitPatchPage::GitPatchPage(EventLoop& loop, std::shared_ptr<ChatViewClient> chat,
                           ChatWorkspaceScope scope, GitOperationRequest operation,
                           std::string title)
    : loop_(loop),
      chat_(std::move(chat)),
      scope_(std::move(scope)),
      operation_(std::move(operation)),
      title_(std::move(title)) {}

GitPatchPage::~GitPatchPage() { task_.cancel(); }

void GitPatchPage::changed() {
  if (onChange) onChange();
}

std::optional<int> GitPatchPage::reloadKey() const {
  if (!chat_->ready() || !chat_->supportsWorkspaceTools()) return std::nullopt;
  const auto updates = chat_->gitUpdates();
  const auto found = updates.find(scope_.project);
  return found == updates.end() ? 0 : found->second;
}

void GitPatchPage::appear() {
  if (observation_) return;
  observation_ = chat_->observe([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->clientChanged();
  });
  startLoad();
}

void GitPatchPage::disappear() {
  observation_.reset();
  task_.cancel();
  task_ = {};
}

void GitPatchPage::clientChanged() {
  if (reloadKey() != loadKey_) startLoad();
  changed();
}

void GitPatchPage::startLoad() {
  task_.cancel();
  loadKey_ = reloadKey();
  task_ = spawn(loop_, load(weak_from_this()), "full patch page load");
}

Task<void> GitPatchPage::load(std::weak_ptr<GitPatchPage> weak) {
  std::shared_ptr<GitPatchPage> self = weak.lock();
  if (!self) co_return;
  const std::shared_ptr<ChatViewClient> chat = self->chat_;
  const GitOperationRequest operation = self->operation_;
  const ChatWorkspaceScope scope = self->scope_;
  EventLoop& loop = self->loop_;
  if (!chat->ready()) {
    if (!self->patch_) self->showFailure(std::string(offlineText));
    co_return;
  }
  self.reset();
  for (;;) {
    std::optional<std::string> diff;
    std::optional<std::string> failure;
    try {
      const GitOperationResult result = co_await chat->requestGit(operation, scope);
      diff = result.diff.value_or("");
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      failure = errorText(std::current_exception(), "Refresh and try again.");
    }
    const CancelToken token = co_await currentCancelToken();
    if (token.cancelled()) co_return;
    self = weak.lock();
    if (!self) co_return;
    if (diff) {
      self->showPatch(std::move(*diff));
    } else {
      self->showFailure(std::move(*failure));
    }
    self.reset();
    // A commit's diff does not change; a request made while disconnected
    // would only fail with the client's text.
    if (operation.commitID || !chat->ready()) co_return;
    co_await sleepFor(loop, pollInterval);
    const CancelToken after = co_await currentCancelToken();
    if (after.cancelled()) co_return;
  }
}

void GitPatchPage::showPatch(std::string patch) {
  failure_.reset();
  if (viewer_) {
    viewer_->setPatch(patch);
  } else {
    viewer_ = ChatDiffContent::create(loop_, {.patch = patch,
                                              .wrapLines = wrapLines_,
                                              .chat = chat_,
                                              .scope = scope_,
                                              .commitID = operation_.commitID,
                                              .staged = operation_.staged});
  }
  patch_ = std::move(patch);
  changed();
}

void GitPatchPage::showFailure(std::string failure) {
  failure_ = std::move(failure);
  changed();
}

void GitPatchPage::toggleWrapLines() {
  wrapLines_ = !wrapLines_;
  if (viewer_) viewer_->setWrapLines(wrapLines_);
  changed();
}

GitPatchPageState GitPatchPage::state() const {
  GitPatchPageState state;
  state.failure = failure_;
  state.content = failure_ ? GitPatchPageState::Content::failure
                  : patch_ ? GitPatchPageState::Content::viewer
                           : GitPatchPageState::Content::progress;
  state.title = title_;
  state.wrapToggle = patch_.has_value();
  state.wrapLines = wrapLines_;
  return state;
}

}  // namespace hx
