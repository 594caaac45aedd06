#include "remote/gitviews/qt/comment_editor_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

QLabel* sectionHeading(const char* text, QWidget* parent) {
  auto* heading = new QLabel(text);
  heading->setFont(ViewStyle::font(11, QFont::DemiBold, false, parent));
  QPalette palette = heading->palette();
  palette.setColor(QPalette::WindowText,
                   ViewStyle::color(ColorRole::secondary, ViewStyle::current()));
  heading->setPalette(palette);
  return heading;
}

// The field shows between this many lines, growing with its text.
constexpr int fewestLines = 3;
constexpr int mostLines = 8;
constexpr int snippetLines = 4;

}  // namespace

CommentEditorDialog::CommentEditorDialog(Actions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
  setObjectName("commentEditor");
  setWindowTitle("Add comment");
  setModal(true);
  setMinimumSize(420, 280);
  const QColor secondary = ViewStyle::color(ColorRole::secondary, ViewStyle::current());

  auto* column = new QVBoxLayout(this);
  column->addWidget(sectionHeading("Location", this));
  location_ = new QLabel;
  location_->setObjectName("commentLocation");
  location_->setTextFormat(Qt::PlainText);
  location_->setFont(ViewStyle::font(12, QFont::Normal, true, this));
  location_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(location_);
  snippet_ = new QLabel;
  snippet_->setObjectName("commentSnippet");
  snippet_->setTextFormat(Qt::PlainText);
  snippet_->setWordWrap(true);
  snippet_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  snippet_->setFont(ViewStyle::font(12, QFont::Normal, true, this));
  QPalette palette = snippet_->palette();
  palette.setColor(QPalette::WindowText, secondary);
  snippet_->setPalette(palette);
  snippet_->setMaximumHeight(
      int(std::ceil(QFontMetricsF(snippet_->font()).lineSpacing() * snippetLines)));
  column->addWidget(snippet_);
  column->addSpacing(8);

  column->addWidget(sectionHeading("Comment", this));
  text_ = new QPlainTextEdit;
  text_->setObjectName("commentText");
  text_->setAccessibleName("Comment");
  text_->setPlaceholderText("Describe the change\u2026");
  text_->setTabChangesFocus(true);
  column->addWidget(text_);
  column->addStretch();

  auto* buttons = new QDialogButtonBox;
  QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  add_ = buttons->addButton("Add", QDialogButtonBox::AcceptRole);
  add_->setDefault(true);
  column->addWidget(buttons);

  connect(cancel, &QPushButton::clicked, this, [this] {
    if (actions_.cancel) actions_.cancel();
  });
  connect(add_, &QPushButton::clicked, this, [this] {
    if (actions_.add) actions_.add(draft_);
  });
  connect(text_, &QPlainTextEdit::textChanged, this, [this] {
    fitTextField();
    if (actions_.setText) actions_.setText(text_->toPlainText().toStdString());
  });
  fitTextField();
}

void CommentEditorDialog::setState(const ChatDiffLineAnnotationDraft& draft, bool canAdd) {
  draft_ = draft;
  location_->setText(toQString(draft.location()));
  snippet_->setText(toQString(draft.snippet));
  snippet_->setVisible(!draft.snippet.empty());
  add_->setEnabled(canAdd);
}

void CommentEditorDialog::setText(const std::string& text) {
  const QSignalBlocker quiet(text_);
  text_->setPlainText(toQString(text));
  fitTextField();
}

void CommentEditorDialog::reject() {
  // Escape or the window's close: the text stays for the next comment.
  if (actions_.dismiss) actions_.dismiss();
  QDialog::reject();
}

void CommentEditorDialog::fitTextField() {
  const QFontMetricsF metrics(text_->font());
  const int lines = std::clamp(int(text_->document()->lineCount()), fewestLines, mostLines);
  const int frame = 2 * text_->frameWidth() + int(2 * text_->document()->documentMargin());
  text_->setFixedHeight(int(std::ceil(metrics.lineSpacing() * lines)) + frame);
}

}  // namespace hx
