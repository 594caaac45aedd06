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

#include "core/chat/chat_inline_review_comment.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/codec/uuid.h"
#include "core/git/git_diff_document.h"
#include "core/git/git_operation_request.h"
#include "platform/runtime/event_loop.h"
#include "remote/gitviews/chat_view_client.h"
#include "remote/gitviews/diff_count_labels.h"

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

// A file's text as the host read it, shown read-only in the source sheet.
struct ChatDiffSourceFilePreview {
  // New for every answer: a later load replaces the sheet's text.
  Uuid id;
  // The host's path for the file, else the one asked for.
  std::string path;
  std::string content;

  // The sheet's title: the path's last component.
  std::string title() const;
  // One row per line of `content`, split at every line feed (so a final one
  // gives an empty last row, and no text one row); an empty line reads " "
  // so its row keeps its height.
  std::vector<std::string> rows() const;

  friend bool operator==(const ChatDiffSourceFilePreview&,
                         const ChatDiffSourceFilePreview&) = default;
};

// The one diff line a comment is being written on.
struct ChatDiffLineAnnotationDraft {
  Uuid id;
  // The card's path (a rename's new one).
  std::string filePath;
  // The line's anchor: its new number, else its old one.
  std::int64_t lineNumber = 0;
  // The line's text without its prefix, untrimmed.
  std::string snippet;

  // "path:L9", as the editor's "Location" shows it.
  std::string location() const;

  friend bool operator==(const ChatDiffLineAnnotationDraft&,
                         const ChatDiffLineAnnotationDraft&) = default;
};

// The bar below the files while comments wait to be sent.
struct ChatDiffReviewStrip {
  // "N comments", the same wording for one.
  std::string count;
  // "Send to Codex", or why the last send did not go.
  std::string detail;
  // "Send" needs a ready client; adding and clearing do not.
  bool canSend = false;

  friend bool operator==(const ChatDiffReviewStrip&, const ChatDiffReviewStrip&) = default;
};

// Everything the diff viewer's widget draws, as a value.
struct ChatDiffViewState {
  bool wrapLines = true;
  std::optional<std::string> actionNotice;
  // In document order; none draws the empty state.
  std::vector<ChatDiffCard> cards;
  // Below the last card when the patch was a cut preview.
  bool isTruncated = false;

  // Rows take comments only in a viewer with a client.
  bool commenting = false;
  // In the order they were added; each shows under the rows it matches.
  std::vector<ChatInlineReviewComment> comments;
  std::optional<ChatDiffReviewStrip> reviewStrip;
  // The editor is open while a draft is set.
  std::optional<ChatDiffLineAnnotationDraft> annotationDraft;
  std::string annotationText;
  bool canAddComment = false;
  // The source sheet is open while a preview is set.
  std::optional<ChatDiffSourceFilePreview> sourcePreview;

  friend bool operator==(const ChatDiffViewState&, const ChatDiffViewState&) = default;
};

// The diff viewer's state and rules, on the model's loop: a unified diff as
// file cards that expand and collapse, and, with a client whose host offers
// the workspace tools, each file's full diff or source fetched from the host.
// With a client, lines take review comments that go to Codex together as one
// message. Loads are never cancelled; an answer that comes after the
// view-model is gone changes nothing. Nothing here is stored: closing the
// owner drops unsent comments.
class ChatDiffContent : public std::enable_shared_from_this<ChatDiffContent> {
 public:
  static constexpr std::string_view noChangesTitle = "No changes";
  static constexpr std::string_view noChangesSymbol = "checkmark.circle";
  static constexpr std::string_view truncationText =
      "Showing the first 96 KiB. Open a file for the full diff.";
  // The first sections start expanded, later ones collapsed.
  static constexpr std::int64_t expandedByDefault = 6;
  static constexpr std::string_view sendToCodex = "Send to Codex";
  static constexpr std::string_view reviewTooLong = "Review too long to send.";
  static constexpr std::string_view notSent = "Not sent. Try again.";

  using SourceFilePreview = ChatDiffSourceFilePreview;
  using LineAnnotationDraft = ChatDiffLineAnnotationDraft;
  using Line = GitDiffDocument::Line;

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

  // --- Source preview and review comments (chat_diff_content_review.cpp) ---

  // The number a comment on `line` is filed under: the new side's, else the
  // old side's; none for a line with neither.
  static std::optional<std::int64_t> anchorNumber(const Line& line);
  // Whether a viewer with a client lets `line` take comments: it has an
  // anchor and is neither meta nor a hunk header.
  static bool takesComments(const Line& line);
  // The comments shown under `line` of the file at `path`: those filed under
  // that path and the line's anchor, whichever side they were made on.
  static std::vector<const ChatInlineReviewComment*> rowComments(
      const std::vector<ChatInlineReviewComment>& comments, const std::string& path,
      const Line& line);

  bool isCommentable(const Line& line) const;
  // Opens the editor for a commentable line of the card at `path`, with an
  // empty text; other lines change nothing.
  void startComment(const Line& line, const std::string& filePath);
  // The same for the line `lineID` of card `sectionID`, as a tap names it.
  void startComment(std::int64_t sectionID, std::int64_t lineID);
  void setAnnotationText(std::string text);
  // Files the editor's text, trimmed at both ends, under the draft's line and
  // closes the editor; nothing for a text of blanks only.
  void addComment(const LineAnnotationDraft& draft);
  void cancelComment();
  // The editor went away some other way: the typed text stays until the
  // next comment starts.
  void dismissComment();
  void removeComment(const Uuid& id);
  void clearComments();
  // Sends every comment as one message, leaving the composer's draft. The
  // comments go and the owner's `onReviewSent` runs only when the client
  // took it; otherwise they stay and the strip says why.
  void sendReview();
  void closeSourcePreview();

  const std::vector<ChatInlineReviewComment>& comments() const { return comments_; }
  const std::optional<LineAnnotationDraft>& annotationDraft() const { return annotationDraft_; }
  const std::string& annotationText() const { return annotationText_; }
  const std::optional<SourceFilePreview>& sourcePreview() const { return sourcePreview_; }

  ChatDiffViewState state() const;

 private:
  ChatDiffContent(EventLoop& loop, Fields fields);

  std::optional<ChatWorkspaceScope> effectiveScope() const;
  void startLoad(const std::string& path, GitOperationRequest::Action action);
  void finishLoad(const std::string& path, GitOperationRequest::Action action,
                  const std::optional<GitOperationResult>& result,
                  const std::optional<std::string>& failure);
  void changed();
  void showSource(const std::string& path, const GitOperationResult& result);
  void fillReviewState(ChatDiffViewState& state) const;

  EventLoop& loop_;
  Fields fields_;
  std::string patch_;
  // Parsed once per text.
  std::shared_ptr<const GitDiffDocument> document_;
  std::set<std::int64_t> toggledSections_;
  std::map<std::string, std::shared_ptr<const GitDiffDocument::FileSection>> fullDiffOverrides_;
  std::optional<std::string> loadingFilePath_;
  std::optional<std::string> actionNotice_;
  std::optional<SourceFilePreview> sourcePreview_;
  std::vector<ChatInlineReviewComment> comments_;
  std::optional<LineAnnotationDraft> annotationDraft_;
  std::string annotationText_;
  // Why the last "Send" did not go; cleared when the comments change.
  std::optional<std::string> reviewFailure_;
};

}  // namespace hx
