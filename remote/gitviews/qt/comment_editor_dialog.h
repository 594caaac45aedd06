#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "remote/gitviews/chat_diff_content.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace hx {

// The "Add comment" sheet for one diff line: where the line is, its text,
// and a field for the comment. "Add" stays disabled while the text is blank.
// "Cancel" and any other dismissal are told apart: only "Cancel" drops the
// typed text.
class CommentEditorDialog : public QDialog {
 public:
  struct Actions {
    std::function<void(const std::string& text)> setText;
    std::function<void(const ChatDiffLineAnnotationDraft& draft)> add;
    std::function<void()> cancel;
    std::function<void()> dismiss;
  };

  CommentEditorDialog(Actions actions, QWidget* parent);

  // The draft the sheet is for and whether its text may be added.
  void setState(const ChatDiffLineAnnotationDraft& draft, bool canAdd);
  // The text it opens with. Later the field is the typed text's only
  // source: the view-model's copies of it arrive after newer keystrokes.
  void setText(const std::string& text);

  void reject() override;

 private:
  void fitTextField();

  Actions actions_;
  ChatDiffLineAnnotationDraft draft_;
  QLabel* location_;
  QLabel* snippet_;
  QPlainTextEdit* text_;
  QPushButton* add_;
};

}  // namespace hx
