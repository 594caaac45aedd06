#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_workspace_scope.h"
#include "core/git/git_diff_document.h"
#include "core/git/git_operation_request.h"
#include "platform/runtime/event_loop.h"
#include "remote/views/chat_view_client.h"
#include "remote/views/diff_count_labels.h"

namespace hx {

// One file card as the diff viewer draws it.
struct ChatDiffCard {
  enum class Tools { hidden, buttons, loading };

  // The section's id in the patch's own parse: what expansion is kept by.
  std::int64_t id = 0;
  // What the card draws: the patch's section, or the file's full diff once
  // fetched. Shared with the view-model, never changed.
  std::shared_ptr<const GitDiffDocument::FileSection> section;
  bool expanded = false;
  // "old → new" for a rename, else the path.
  std::string title;
  std::vector<DiffCountLabel> counts;
  // "Full" and "Source", the small spinner in their place, or neither.
  Tools tools = Tools::hidden;

  friend bool operator==(const ChatDiffCard&, const ChatDiffCard&) = default;
};

// Everything the diff viewer's widget draws, as a value.
struct ChatDiffViewState {
  bool wrapLines = true;
  std::optional<std::string> actionNotice;
  // In document order; none draws the empty state.
  std::vector<ChatDiffCard> cards;
  // Below the last card when the patch was a cut preview.
  bool isTruncated = false;

  friend bool operator==(const ChatDiffViewState&, const ChatDiffViewState&) = default;
};

// The diff viewer's state and rules, on the model's loop: a unified diff as
// file cards that expand and collapse, and, with a client whose host offers
// the workspace tools, each file's full diff or source fetched from the host.
// Loads are never cancelled; an answer that comes after the view-model is
// gone changes nothing.
class ChatDiffContent : public std::enable_shared_from_this<ChatDiffContent> {
 public:
  static constexpr std::string_view noChangesTitle = "No changes";
  static constexpr std::string_view noChangesSymbol = "checkmark.circle";
  static constexpr std::string_view truncationText =
      "Showing the first 96 KiB. Open a file for the full diff.";
  // The first sections start expanded, later ones collapsed.
  static constexpr std::int64_t expandedByDefault = 6;

  // What the container gives. `commitID` and `staged` say which diff the
  // patch is: a commit's, the staged side, or (none and false) the working
  // tree's; "Full" asks for the same.
  struct Fields {
    std::string patch;
    bool wrapLines = true;
    std::shared_ptr<ChatViewClient> chat;
    std::optional<ChatWorkspaceScope> scope;
    std::optional<std::string> commitID;
    bool staged = false;
    std::function<void()> onReviewSent;
  };

  static std::shared_ptr<ChatDiffContent> create(EventLoop& loop, Fields fields);

  // Called after each change of what state() gives.
  std::function<void()> onChange;

  // A new text drops the toggles and the fetched full diffs; the same text
  // again changes nothing.
  void setPatch(std::string patch);
  void setWrapLines(bool wrap);

  void toggleSection(std::int64_t id);
  void loadFullDiff(const std::string& path);
  void loadSource(const std::string& path);

  bool canUseWorkspaceTools() const;
  bool isExpanded(std::int64_t id) const;
  // The section a card draws for the patch's section `section`.
  const GitDiffDocument::FileSection& effectiveSection(
      const GitDiffDocument::FileSection& section) const;

  const std::string& patch() const { return patch_; }
  const GitDiffDocument& document() const { return *document_; }
  const std::set<std::int64_t>& toggledSections() const { return toggledSections_; }
  const std::optional<std::string>& loadingFilePath() const { return loadingFilePath_; }
  const std::optional<std::string>& actionNotice() const { return actionNotice_; }

  ChatDiffViewState state() const;

 private:
  ChatDiffContent(EventLoop& loop, Fields fields);

  std::optional<ChatWorkspaceScope> effectiveScope() const;
  void startLoad(const std::string& path, GitOperationRequest::Action action);
  void finishLoad(const std::string& path, GitOperationRequest::Action action,
                  const std::optional<GitOperationResult>& result,
                  const std::optional<std::string>& failure);
  void changed();

  EventLoop& loop_;
  Fields fields_;
  std::string patch_;
  // Parsed once per text.
  std::shared_ptr<const GitDiffDocument> document_;
  std::set<std::int64_t> toggledSections_;
  std::map<std::string, std::shared_ptr<const GitDiffDocument::FileSection>> fullDiffOverrides_;
  std::optional<std::string> loadingFilePath_;
  std::optional<std::string> actionNotice_;
};

}  // namespace hx
