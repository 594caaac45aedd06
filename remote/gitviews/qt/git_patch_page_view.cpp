#include "remote/gitviews/qt/git_patch_page_view.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"
#include "remote/gitviews/qt/wrap_toggle.h"

namespace hx {

GitPatchPageView::GitPatchPageView(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName("patchPage");
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window,
                      ViewStyle::color(ColorRole::windowBackground, ViewStyle::current()));
  setPalette(background);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 6, 12, 6);
  title_ = new QLabel;
  title_->setObjectName("patchTitle");
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(ViewStyle::font(13, QFont::DemiBold, false, this));
  bar->addWidget(title_, 1);
  toggle_ = new WrapToggle;
  bar->addWidget(toggle_);
  column->addLayout(bar);

  content_ = new QStackedWidget;
  failure_ = new QWidget;
  failure_->setObjectName("patchFailure");
  auto* empty = new QVBoxLayout(failure_);
  empty->addStretch(1);
  auto* symbol = new QLabel;
  symbol->setAlignment(Qt::AlignCenter);
  symbol->setPixmap(SymbolIcon::pixmap(GitPatchPage::failureSymbol, 40,
                                       ViewStyle::color(ColorRole::secondary, ViewStyle::current()),
                                       devicePixelRatioF()));
  empty->addWidget(symbol);
  failureText_ = new QLabel;
  failureText_->setObjectName("patchFailureText");
  failureText_->setTextFormat(Qt::PlainText);
  failureText_->setAlignment(Qt::AlignCenter);
  failureText_->setWordWrap(true);
  failureText_->setFont(ViewStyle::font(15, QFont::DemiBold, false, this));
  empty->addWidget(failureText_);
  empty->addStretch(1);
  content_->addWidget(failure_);

  panel_ = new ChatDiffPanel(actions_.viewer);
  content_->addWidget(panel_);

  progress_ = new QWidget;
  auto* centred = new QVBoxLayout(progress_);
  auto* spinner = new QProgressBar;
  spinner->setObjectName("patchLoading");
  spinner->setAccessibleName("Loading");
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMaximumWidth(120);
  centred->addStretch(1);
  centred->addWidget(spinner, 0, Qt::AlignCenter);
  centred->addStretch(1);
  content_->addWidget(progress_);
  content_->setCurrentWidget(progress_);
  column->addWidget(content_, 1);

  toggle_->hide();
  connect(toggle_, &QToolButton::clicked, this, [this] {
    if (actions_.toggleWrapLines) actions_.toggleWrapLines();
  });
}

GitPatchPageView::~GitPatchPageView() = default;

void GitPatchPageView::setState(const GitPatchPageState& page,
                                const std::optional<ChatDiffViewState>& viewer) {
  title_->setText(QString::fromStdString(page.title));
  toggle_->setVisible(page.wrapToggle);
  toggle_->setWrapLines(page.wrapLines);
  if (viewer) panel_->setState(*viewer);
  switch (page.content) {
    case GitPatchPageState::Content::failure:
      failureText_->setText(QString::fromStdString(page.failure.value_or("")));
      content_->setCurrentWidget(failure_);
      break;
    case GitPatchPageState::Content::viewer:
      content_->setCurrentWidget(panel_);
      break;
    case GitPatchPageState::Content::progress:
      content_->setCurrentWidget(progress_);
      break;
  }
}

void GitPatchPageView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window coming back from the task bar is no new showing of the page.
  if (!event->spontaneous() && actions_.appear) actions_.appear();
}

void GitPatchPageView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous() && actions_.disappear) actions_.disappear();
}

}  // namespace hx
