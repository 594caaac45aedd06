#include "remote/gitviews/chat_diff_content.h"

#include <exception>
#include <utility>

#include "core/base/error_text.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace hx {

std::shared_ptr<ChatDiffContent> ChatDiffContent::create(EventLoop& loop, Fields fields) {
  return std::shared_ptr<ChatDiffContent>(new ChatDiffContent(loop, std::move(fields)));
}

ChatDiffContent::ChatDiffContent(EventLoop& loop, Fields fields)
    : loop_(loop),
      fields_(std::move(fields)),
      patch_(std::exchange(fields_.patch, {})),
      document_(std::make_shared<const GitDiffDocument>(GitDiffDocument::parse(patch_))) {}

void ChatDiffContent::changed() {
  if (onChange) onChange();
}

void ChatDiffContent::setPatch(std::string patch) {
  if (patch == patch_) return;
  patch_ = std::move(patch);
  document_ = std::make_shared<const GitDiffDocument>(GitDiffDocument::parse(patch_));
  toggledSections_.clear();
  fullDiffOverrides_.clear();
  changed();
}

void ChatDiffContent::setWrapLines(bool wrap) {
  if (wrap == fields_.wrapLines) return;
  fields_.wrapLines = wrap;
  changed();
}

void ChatDiffContent::toggleSection(std::int64_t id) {
  if (!toggledSections_.erase(id)) toggledSections_.insert(id);
  changed();
}

bool ChatDiffContent::isExpanded(std::int64_t id) const {
  return (id < expandedByDefault) != toggledSections_.contains(id);
}

const GitDiffDocument::FileSection& ChatDiffContent::effectiveSection(
    const GitDiffDocument::FileSection& section) const {
  const auto found = fullDiffOverrides_.find(section.path);
  return found == fullDiffOverrides_.end() ? section : *found->second;
}

std::optional<ChatWorkspaceScope> ChatDiffContent::effectiveScope() const {
  if (fields_.scope) return fields_.scope;
  if (fields_.chat) return fields_.chat->workspaceScope();
  return std::nullopt;
}

bool ChatDiffContent::canUseWorkspaceTools() const {
  const auto& chat = fields_.chat;
  return chat && chat->ready() && chat->supportsWorkspaceTools() && effectiveScope().has_value();
}

void ChatDiffContent::loadFullDiff(const std::string& path) {
  startLoad(path, GitOperationRequest::Action::fullDiff);
}

void ChatDiffContent::loadSource(const std::string& path) {
  startLoad(path, GitOperationRequest::Action::readFile);
}

void ChatDiffContent::startLoad(const std::string& path, GitOperationRequest::Action action) {
  if (!fields_.chat) return;
  const std::optional<ChatWorkspaceScope> scope = effectiveScope();
  if (!scope) return;
  loadingFilePath_ = path;
  actionNotice_.reset();
  changed();

  GitOperationRequest request;
  request.action = action;
  request.path = path;
  if (action == GitOperationRequest::Action::fullDiff) {
    // The same diff the card came from: a commit's change, the staged side
    // or the working tree's.
    request.commitID = fields_.commitID;
    request.staged = fields_.staged;
  }
  spawn(loop_, "diff viewer file request",
        [weak = weak_from_this(), chat = fields_.chat, request = std::move(request), scope = *scope,
         path, action]() -> Task<void> {
          std::optional<GitOperationResult> result;
          std::optional<std::string> failure;
          try {
            result = co_await chat->requestGit(request, scope);
          } catch (const Cancelled&) {
            throw;
          } catch (...) {
            failure = errorText(std::current_exception(), "Refresh and try again.");
          }
          if (const auto self = weak.lock()) self->finishLoad(path, action, result, failure);
        });
}

void ChatDiffContent::finishLoad(const std::string& path, GitOperationRequest::Action action,
                                 const std::optional<GitOperationResult>& result,
                                 const std::optional<std::string>& failure) {
  if (action == GitOperationRequest::Action::fullDiff) {
    if (failure) {
      actionNotice_ = "Couldn't load diff: " + *failure;
    } else {
      GitDiffDocument full = GitDiffDocument::parse(result->diff.value_or(""));
      if (full.files.empty()) {
        actionNotice_ = "No more changes in " + path + ".";
      } else {
        fullDiffOverrides_[path] =
            std::make_shared<const GitDiffDocument::FileSection>(std::move(full.files.front()));
      }
    }
  } else if (failure) {
    actionNotice_ = "Couldn't read file: " + *failure;
  } else {
    showSource(path, *result);
  }
  // A marker set meanwhile for another file stays.
  if (loadingFilePath_ == path) loadingFilePath_.reset();
  changed();
}

ChatDiffViewState ChatDiffContent::state() const {
  ChatDiffViewState state;
  state.wrapLines = fields_.wrapLines;
  state.actionNotice = actionNotice_;
  state.isTruncated = document_->isTruncated;
  const bool tools = canUseWorkspaceTools();
  state.cards.reserve(document_->files.size());
  for (const GitDiffDocument::FileSection& own : document_->files) {
    ChatDiffCard card;
    card.id = own.id;
    const auto found = fullDiffOverrides_.find(own.path);
    // Either the override, or the patch's section kept alive by the document.
    card.section = found == fullDiffOverrides_.end()
                       ? std::shared_ptr<const GitDiffDocument::FileSection>(document_, &own)
                       : found->second;
    const GitDiffDocument::FileSection& section = *card.section;
    card.expanded = isExpanded(own.id);
    card.title = section.oldPath ? *section.oldPath + " \u2192 " + section.path : section.path;
    card.counts = diffCountLabels(section.added, section.removed);
    if (tools)
      card.tools = loadingFilePath_ == section.path ? ChatDiffCard::Tools::loading
                                                    : ChatDiffCard::Tools::buttons;
    state.cards.push_back(std::move(card));
  }
  fillReviewState(state);
  return state;
}

}  // namespace hx
