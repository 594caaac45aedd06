#pragma once

#include <QDialog>
#include <functional>

#include "remote/gitviews/chat_diff_content.h"

class QPlainTextEdit;

namespace hx {

// The source sheet: a file's text as the host read it, read-only and
// unwrapped, with its line numbers in a gutter, titled with the file's name.
class SourcePreviewDialog : public QDialog {
 public:
  // "Close" and any other dismissal.
  SourcePreviewDialog(std::function<void()> close, QWidget* parent);

  // A new preview (by id) replaces the text.
  void setPreview(const ChatDiffSourceFilePreview& preview);
  QPlainTextEdit* text() const { return text_; }

  void reject() override;

 private:
  std::function<void()> close_;
  Uuid shown_;
  QPlainTextEdit* text_;
};

}  // namespace hx
