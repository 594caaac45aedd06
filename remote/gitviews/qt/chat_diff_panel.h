#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "remote/gitviews/chat_diff_content.h"
#include "remote/gitviews/qt/chat_diff_view.h"

class QLabel;
class QPushButton;

namespace hx {

class CommentEditorDialog;
class SourcePreviewDialog;

// The whole diff viewer as its owners show it: the file cards, the review
// strip below them while comments wait, and the comment editor and source
// sheets while the view-model holds a draft or a preview.
class ChatDiffPanel : public QWidget {
 public:
  struct Actions {
    ChatDiffView::Actions view;
    std::function<void(const std::string& text)> setAnnotationText;
    std::function<void(const ChatDiffLineAnnotationDraft& draft)> addComment;
    std::function<void()> cancelComment;
    std::function<void()> dismissComment;
    std::function<void()> clearComments;
    std::function<void()> sendReview;
    std::function<void()> closeSourcePreview;

    // Every action as a call on the view-model that `post` runs where the
    // view-model lives.
    using Post = std::function<void(std::function<void(ChatDiffContent&)>)>;
    static Actions on(Post post);
  };

  explicit ChatDiffPanel(Actions actions, QWidget* parent = nullptr);
  ~ChatDiffPanel() override;

  void setState(const ChatDiffViewState& state);
  ChatDiffView* view() const { return view_; }
  // The open sheets, or null.
  CommentEditorDialog* commentEditor() const { return editor_; }
  SourcePreviewDialog* sourcePreview() const { return source_; }

 private:
  Actions actions_;
  ChatDiffView* view_;
  QWidget* strip_;
  QLabel* count_;
  QLabel* detail_;
  QPushButton* send_;
  CommentEditorDialog* editor_ = nullptr;
  Uuid editorDraft_;
  SourcePreviewDialog* source_ = nullptr;
};

}  // namespace hx
