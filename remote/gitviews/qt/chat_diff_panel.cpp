#include "remote/gitviews/qt/chat_diff_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "remote/gitviews/qt/comment_editor_dialog.h"
#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/source_preview_dialog.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

// The review strip's bar, with a divider over its top edge.
class StripBar : public QWidget {
 public:
  StripBar() { setObjectName("diffReviewStrip"); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const ColorScheme scheme = ViewStyle::current();
    painter.fillRect(rect(), ViewStyle::color(ColorRole::controlBackground, scheme));
    painter.fillRect(QRect(0, 0, width(), 1),
                     ViewStyle::color(roleColor(ColorRole::primary, scheme).withOpacity(0.12)));
  }
};

}  // namespace

ChatDiffPanel::Actions ChatDiffPanel::Actions::on(Post post) {
  Actions actions;
  actions.view.toggleSection = [post](std::int64_t id) {
    post([id](ChatDiffContent& c) { c.toggleSection(id); });
  };
  actions.view.loadFullDiff = [post](const std::string& path) {
    post([path](ChatDiffContent& c) { c.loadFullDiff(path); });
  };
  actions.view.loadSource = [post](const std::string& path) {
    post([path](ChatDiffContent& c) { c.loadSource(path); });
  };
  actions.view.rowTapped = [post](std::int64_t section, std::int64_t line) {
    post([section, line](ChatDiffContent& c) { c.startComment(section, line); });
  };
  actions.view.removeComment = [post](const Uuid& id) {
    post([id](ChatDiffContent& c) { c.removeComment(id); });
  };
  actions.setAnnotationText = [post](const std::string& text) {
    post([text](ChatDiffContent& c) { c.setAnnotationText(text); });
  };
  actions.addComment = [post](const ChatDiffLineAnnotationDraft& draft) {
    post([draft](ChatDiffContent& c) { c.addComment(draft); });
  };
  actions.cancelComment = [post] { post([](ChatDiffContent& c) { c.cancelComment(); }); };
  actions.dismissComment = [post] { post([](ChatDiffContent& c) { c.dismissComment(); }); };
  actions.clearComments = [post] { post([](ChatDiffContent& c) { c.clearComments(); }); };
  actions.sendReview = [post] { post([](ChatDiffContent& c) { c.sendReview(); }); };
  actions.closeSourcePreview = [post] { post([](ChatDiffContent& c) { c.closeSourcePreview(); }); };
  return actions;
}

ChatDiffPanel::ChatDiffPanel(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName("diffPanel");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  view_ = new ChatDiffView(actions_.view);
  column->addWidget(view_, 1);

  strip_ = new StripBar;
  auto* row = new QHBoxLayout(strip_);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  count_ = new QLabel;
  count_->setObjectName("diffReviewCount");
  count_->setTextFormat(Qt::PlainText);
  count_->setFont(ViewStyle::font(12.5, QFont::DemiBold, false, this));
  detail_ = new QLabel;
  detail_->setObjectName("diffReviewDetail");
  detail_->setTextFormat(Qt::PlainText);
  detail_->setFont(ViewStyle::font(11, QFont::Normal, false, this));
  QPalette palette = detail_->palette();
  palette.setColor(QPalette::WindowText,
                   ViewStyle::color(ColorRole::secondary, ViewStyle::current()));
  detail_->setPalette(palette);
  texts->addWidget(count_);
  texts->addWidget(detail_);
  row->addLayout(texts);
  row->addStretch(1);
  row->addSpacing(6);
  auto* clear = new QPushButton("Clear");
  clear->setObjectName("diffReviewClear");
  send_ = new QPushButton("Send");
  send_->setObjectName("diffReviewSend");
  send_->setDefault(true);
  for (QPushButton* button : {clear, send_}) {
    button->setAccessibleName(button->text());
    button->setFont(ViewStyle::font(11, QFont::Medium, false, this));
    row->addWidget(button);
  }
  column->addWidget(strip_);
  strip_->hide();
  connect(clear, &QPushButton::clicked, this, [this] {
    if (actions_.clearComments) actions_.clearComments();
  });
  connect(send_, &QPushButton::clicked, this, [this] {
    if (actions_.sendReview) actions_.sendReview();
  });
}

ChatDiffPanel::~ChatDiffPanel() = default;

void ChatDiffPanel::setState(const ChatDiffViewState& state) {
  view_->setState(state);

  strip_->setVisible(state.reviewStrip.has_value());
  if (state.reviewStrip) {
    count_->setText(toQString(state.reviewStrip->count));
    count_->setAccessibleName(count_->text());
    detail_->setText(toQString(state.reviewStrip->detail));
    detail_->setAccessibleName(detail_->text());
    send_->setEnabled(state.reviewStrip->canSend);
  }

  if (state.annotationDraft) {
    if (!editor_ || editorDraft_ != state.annotationDraft->id) {
      if (editor_) editor_->deleteLater();
      editor_ = new CommentEditorDialog({.setText = actions_.setAnnotationText,
                                         .add = actions_.addComment,
                                         .cancel = actions_.cancelComment,
                                         .dismiss = actions_.dismissComment},
                                        this);
      editorDraft_ = state.annotationDraft->id;
      editor_->setText(state.annotationText);
    }
    editor_->setState(*state.annotationDraft, state.canAddComment);
    editor_->show();
  } else if (editor_) {
    // Closed by the view-model: hiding it is no dismissal of its own.
    editor_->hide();
    editor_->deleteLater();
    editor_ = nullptr;
  }

  if (state.sourcePreview) {
    if (!source_) source_ = new SourcePreviewDialog(actions_.closeSourcePreview, this);
    source_->setPreview(*state.sourcePreview);
    source_->show();
  } else if (source_) {
    source_->hide();
    source_->deleteLater();
    source_ = nullptr;
  }
}

}  // namespace hx
