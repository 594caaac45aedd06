#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/git/git_diff_document.h"
#include "platform/runtime/event_loop.h"
#include "remote/gitviews/chat_diff_content.h"
#include "remote/gitviews/chat_view_client.h"
#include "remote/gitviews/diff_count_labels.h"

namespace hx {

// One file row of the changes card.
struct ChatChangesFileRow {
  std::int64_t id = 0;
  // The text after the path's last "/".
  std::string fileName;
  std::vector<DiffCountLabel> counts;

  friend bool operator==(const ChatChangesFileRow&, const ChatChangesFileRow&) = default;
};

// What the changes card and its sheet draw.
struct ChatChangesButtonState {
  // Over every file, listed or not.
  std::vector<DiffCountLabel> totals;
  // The first files in document order; none leaves the file block out.
  std::vector<ChatChangesFileRow> files;
  // "+N more" for the files the card does not list.
  std::optional<std::string> moreText;
  bool opened = false;
  bool wrapLines = true;

  friend bool operator==(const ChatChangesButtonState&, const ChatChangesButtonState&) = default;
};

// The card that stands in the chat for a change set (the unified diff of a
// Codex turn's file changes), and the "Changes" sheet it opens: a new diff
// viewer at every opening, whose sent comments close the sheet. The wrapping
// mode lives here, so it survives from one opening to the next. While the
// sheet is open a change of the client is a change of the sheet ("Send"
// follows the connection).
class ChatChangesButton : public std::enable_shared_from_this<ChatChangesButton> {
 public:
  static constexpr std::string_view title = "Changes";
  static constexpr std::string_view accessibleName = "View changes";
  static constexpr std::size_t listedFiles = 4;

  struct Fields {
    // Only its text, the diff, is read.
    ChatLine line;
    std::shared_ptr<ChatViewClient> chat;
    // Asked before the sheet opens; false keeps it shut.
    std::function<bool()> onBeforeOpen;
  };

  static std::shared_ptr<ChatChangesButton> create(EventLoop& loop, Fields fields);

  // Called after each change of what state() or viewer() give.
  std::function<void()> onChange;

  // The card's press.
  void open();
  // "Close", a sent review, or any other dismissal of the sheet.
  void close();
  void toggleWrapLines();

  const GitDiffDocument& document() const { return document_; }
  // The sheet's viewer while it is open; each opening makes a new one.
  const std::shared_ptr<ChatDiffContent>& viewer() const { return viewer_; }
  ChatChangesButtonState state() const;

 private:
  ChatChangesButton(EventLoop& loop, Fields fields);
  void changed();

  EventLoop& loop_;
  Fields fields_;
  GitDiffDocument document_;
  bool wrapLines_ = true;
  std::shared_ptr<ChatDiffContent> viewer_;
  std::shared_ptr<void> observation_;
};

}  // namespace hx
