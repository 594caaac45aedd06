#include "remote/gitviews/qt/chat_git_window.h"

#include <QAbstractButton>
#include <QEasingCurve>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "remote/gitviews/qt/chat_diff_panel.h"
#include "remote/gitviews/qt/chat_git_change_list.h"
#include "remote/gitviews/qt/git_graph_rail_canvas.h"
#include "remote/gitviews/qt/git_patch_page_view.h"
#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

constexpr int gitDrawerMilliseconds = 180;

QColor gitRole(ColorRole role) { return ViewStyle::color(role, ViewStyle::current()); }

QColor gitFaded(ColorRole role, float opacity) {
  QColor color = gitRole(role);
  color.setAlphaF(opacity);
  return color;
}

QString gitCss(const QColor& color) { return color.name(QColor::HexArgb); }

// A rounded card on the control background, continuous corners of 12.
class GitCard : public QWidget {
 public:
  explicit GitCard(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gitRole(ColorRole::controlBackground));
    painter.drawRoundedRect(rect(), 12, 12);
  }
};

QLabel* gitLabel(const QString& text, double points, QFont::Weight weight, bool monospaced,
                 ColorRole role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(ViewStyle::font(points, weight, monospaced, parent));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, gitRole(role));
  label->setPalette(palette);
  return label;
}

void gitTint(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

// A button with no chrome of its own: only its label is drawn.
QPushButton* gitPlainButton(const QString& text, double points, QFont::Weight weight,
                            QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFlat(true);
  button->setAutoDefault(false);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(ViewStyle::font(points, weight, false, parent));
  button->setStyleSheet("QPushButton { border: none; padding: 0; background: transparent; }");
  return button;
}

QFrame* gitDivider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  gitTint(line, gitFaded(ColorRole::primary, 0.12f));
  return line;
}

QLabel* gitSymbolLabel(std::string_view symbol, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(SymbolIcon::pixmap(symbol, size, color, parent->devicePixelRatioF()));
  return label;
}

QWidget* gitNotice(std::string_view symbol, QLabel** text, const char* name) {
  auto* row = new QWidget;
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(gitSymbolLabel(symbol, 13, gitRole(ColorRole::secondary), row));
  *text = gitLabel({}, 13, QFont::Normal, false, ColorRole::secondary, row);
  (*text)->setWordWrap(true);
  layout->addWidget(*text, 1);
  return row;
}

// One history row: the rail behind it over its full height, the texts
// indented past it.
class GitHistoryRowView : public QWidget {
 public:
  GitHistoryRowView(const GitHistoryRow& row, const GitCommitsCard& card,
                    std::function<void()> open)
      : open_(std::move(open)) {
    setObjectName(row.isWorkingTree() ? "gitWorkingTreeRow" : "gitCommitRow");
    rail_ = new GitGraphRailCanvas(row.rail, card.laneCount, row.isWorkingTree() ? 17 : 16, this);
  }
  GitGraphRailCanvas* rail() const { return rail_; }
  // Only these lines open the commit: a ref badge switches or is only read,
  // and the strip around the badges is no part of the line above it.
  void opensFrom(std::initializer_list<QWidget*> lines) {
    openers_.assign(lines);
    if (!open_) return;
    for (QWidget* line : openers_) line->setCursor(Qt::PointingHandCursor);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    rail_->setGeometry(0, 0, rail_->width(), height());
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const QPoint at = event->position().toPoint();
    if (open_ && event->button() == Qt::LeftButton &&
        std::ranges::any_of(openers_, [at](QWidget* line) { return line->geometry().contains(at); }))
      open_();
  }

 private:
  std::function<void()> open_;
  GitGraphRailCanvas* rail_;
  std::vector<QWidget*> openers_;
};

}  // namespace

// The heading of one change list and the list itself.
struct ChatGitWindow::Section {
  QWidget* root = nullptr;
  QLabel* heading = nullptr;
  QToolButton* toggle = nullptr;
  QPushButton* bulk = nullptr;
  ChatGitChangeList* list = nullptr;
  std::string toggleSymbol;
};

ChatGitWindow::ChatGitWindow(Post post, Options options, QWidget* parent)
    : QWidget(parent), post_(std::move(post)), options_(options) {
  setObjectName("gitWindow");
  setWindowTitle("Git");
  setMinimumSize(540, 500);
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, gitRole(ColorRole::windowBackground));
  setPalette(background);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(10, 6, 10, 6);
  auto* close = new QPushButton("Close");
  close->setAutoDefault(false);
  connect(close, &QPushButton::clicked, this, [this] {
    post_([](ChatGitView& view) {
      if (view.dismiss) view.dismiss();
    });
  });
  bar->addWidget(close);
  back_ = new QPushButton("Back");
  back_->setAutoDefault(false);
  back_->hide();
  connect(back_, &QPushButton::clicked, this,
          [this] { post_([](ChatGitView& view) { view.popPage(); }); });
  bar->addWidget(back_);
  title_ = new QLabel("Git");
  title_->setObjectName("gitTitle");
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);
  title_->setFont(ViewStyle::font(13, QFont::DemiBold, false, this));
  bar->addWidget(title_, 1);
  refresh_ = new QToolButton;
  refresh_->setObjectName("gitRefresh");
  refresh_->setText("Refresh");
  refresh_->setAccessibleName("Refresh");
  refresh_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  refresh_->setIcon(
      SymbolIcon::pixmap("arrow.clockwise", 14, gitRole(ColorRole::primary), devicePixelRatioF()));
  connect(refresh_, &QToolButton::clicked, this,
          [this] { post_([](ChatGitView& view) { view.requestRefresh(); }); });
  bar->addWidget(refresh_);
  busy_ = new QProgressBar;
  busy_->setObjectName("gitBusy");
  busy_->setAccessibleName("Working");
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedWidth(60);
  busy_->hide();
  bar->addWidget(busy_);
  column->addLayout(bar);

  navigation_ = new QStackedWidget;
  scroll_ = new QScrollArea;
  scroll_->setObjectName("gitBody");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  body_ = new QWidget;
  body_->setAutoFillBackground(true);
  body_->setPalette(background);
  auto* content = new QVBoxLayout(body_);
  content->setContentsMargins(16, 12, 16, 12);
  content->setSpacing(14);

  QLabel* offlineText = nullptr;
  offline_ = gitNotice("wifi.slash", &offlineText, "gitOffline");
  offlineText->setText(toQString(std::string(ChatGitView::offlineText)));
  content->addWidget(offline_);

  actionRow_ = new QWidget;
  actionRow_->setObjectName("gitActionMessage");
  auto* action = new QHBoxLayout(actionRow_);
  action->setContentsMargins(0, 0, 0, 0);
  actionText_ = gitLabel({}, 13, QFont::Normal, false, ColorRole::secondary, actionRow_);
  actionText_->setObjectName("gitActionText");
  actionText_->setWordWrap(true);
  action->addWidget(actionText_, 1);
  auto* dismiss = new QToolButton;
  dismiss->setObjectName("gitActionDismiss");
  dismiss->setAccessibleName("Close message");
  dismiss->setAutoRaise(true);
  dismiss->setIcon(
      SymbolIcon::pixmap("xmark", 10, gitRole(ColorRole::tertiary), devicePixelRatioF()));
  connect(dismiss, &QToolButton::clicked, this,
          [this] { post_([](ChatGitView& view) { view.dismissActionMessage(); }); });
  action->addWidget(dismiss);
  content->addWidget(actionRow_);

  errorRow_ = gitNotice(GitPatchPage::failureSymbol, &errorText_, "gitReadError");
  errorText_->setObjectName("gitReadErrorText");
  content->addWidget(errorRow_);

  loading_ = new QWidget;
  auto* centred = new QVBoxLayout(loading_);
  centred->setContentsMargins(0, 48, 0, 48);
  auto* spinner = new QProgressBar;
  spinner->setObjectName("gitLoading");
  spinner->setAccessibleName("Loading");
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMaximumWidth(120);
  centred->addWidget(spinner, 0, Qt::AlignCenter);
  content->addWidget(loading_);

  content->addWidget(buildHeaderCard());
  content->addWidget(buildChangesCard());

  commitsCard_ = new GitCard;
  commitsCard_->setObjectName("gitCommitsCard");
  auto* commits = new QVBoxLayout(commitsCard_);
  commits->setContentsMargins(0, 11, 0, 8);
  commits->setSpacing(4);
  auto* heading = gitLabel("Commits", 12.5, QFont::DemiBold, false, ColorRole::secondary, this);
  heading->setContentsMargins(14, 0, 14, 0);
  commits->addWidget(heading);
  historyRows_ = new QVBoxLayout;
  historyRows_->setContentsMargins(6, 0, 6, 0);
  historyRows_->setSpacing(0);
  commits->addLayout(historyRows_);
  content->addWidget(commitsCard_);
  content->addStretch(1);

  scroll_->setWidget(body_);
  navigation_->addWidget(scroll_);
  column->addWidget(navigation_, 1);
  setState(state_);
}

ChatGitWindow::~ChatGitWindow() = default;

QWidget* ChatGitWindow::buildHeaderCard() {
  headerCard_ = new GitCard;
  headerCard_->setObjectName("gitHeaderCard");
  auto* card = new QVBoxLayout(headerCard_);
  card->setContentsMargins(14, 11, 14, 11);
  card->setSpacing(10);
  auto* bar = new QHBoxLayout;
  bar->setSpacing(8);
  branchButton_ = gitPlainButton({}, 13.5, QFont::DemiBold, headerCard_);
  branchButton_->setObjectName("gitBranchButton");
  auto* label = new QHBoxLayout(branchButton_);
  label->setContentsMargins(0, 0, 0, 0);
  label->setSpacing(6);
  auto* dot = new QLabel;
  QPixmap circle(7 * devicePixelRatioF(), 7 * devicePixelRatioF());
  circle.setDevicePixelRatio(devicePixelRatioF());
  circle.fill(Qt::transparent);
  {
    QPainter painter(&circle);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ViewStyle::color(chatGitBlue));
    painter.drawEllipse(QRectF(0, 0, 7, 7));
  }
  dot->setPixmap(circle);
  label->addWidget(dot);
  branchName_ = gitLabel({}, 13.5, QFont::DemiBold, true, ColorRole::primary, branchButton_);
  branchName_->setObjectName("gitBranchName");
  label->addWidget(branchName_);
  branchChevron_ = new QLabel;
  label->addWidget(branchChevron_);
  for (QWidget* part : {static_cast<QWidget*>(dot), static_cast<QWidget*>(branchName_),
                        static_cast<QWidget*>(branchChevron_)})
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(branchButton_, &QPushButton::clicked, this,
          [this] { post_([](ChatGitView& view) { view.pressBranchButton(); }); });
  bar->addWidget(branchButton_);
  upstream_ = gitLabel({}, 12, QFont::Normal, true, ColorRole::secondary, headerCard_);
  upstream_->setObjectName("gitUpstream");
  bar->addWidget(upstream_);
  ahead_ = gitLabel({}, 11.5, QFont::Medium, true, ColorRole::primary, headerCard_);
  ahead_->setObjectName("gitAhead");
  gitTint(ahead_, ViewStyle::color(chatGitBlue));
  bar->addWidget(ahead_);
  behind_ = gitLabel({}, 11.5, QFont::Medium, true, ColorRole::primary, headerCard_);
  behind_->setObjectName("gitBehind");
  gitTint(behind_, ViewStyle::color(chatGitBlue));
  bar->addWidget(behind_);
  bar->addStretch(1);
  pull_ = gitPlainButton("Pull", 13, QFont::Normal, headerCard_);
  push_ = gitPlainButton("Push", 13, QFont::Normal, headerCard_);
  for (QPushButton* button : {pull_, push_}) {
    gitTint(button, ViewStyle::color(chatGitBlue));
    bar->addWidget(button);
  }
  connect(pull_, &QPushButton::clicked, this,
          [this] { post_([](ChatGitView& view) { view.pressPull(); }); });
  connect(push_, &QPushButton::clicked, this,
          [this] { post_([](ChatGitView& view) { view.pressPush(); }); });
  card->addLayout(bar);

  drawer_ = new QWidget;
  drawer_->setObjectName("gitDrawer");
  auto* drawer = new QVBoxLayout(drawer_);
  drawer->setContentsMargins(0, 0, 0, 0);
  drawer->setSpacing(10);
  drawer->addWidget(gitDivider());
  branchRows_ = new QVBoxLayout;
  branchRows_->setSpacing(2);
  drawer->addLayout(branchRows_);
  drawer->addWidget(gitDivider());
  auto* create = new QHBoxLayout;
  create->setContentsMargins(0, 2, 0, 0);
  create->setSpacing(8);
  newBranch_ = new QLineEdit;
  newBranch_->setObjectName("gitNewBranch");
  newBranch_->setPlaceholderText("New branch");
  newBranch_->setFrame(false);
  newBranch_->setFont(ViewStyle::font(13, QFont::Normal, true, this));
  // Return in the field creates nothing: only "Create" does, after asking.
  connect(newBranch_, &QLineEdit::textEdited, this, [this](const QString& text) {
    post_([text = text.toStdString(), edit = branchNameEdits_.posting()](ChatGitView& view) {
      view.setBranchName(text);
    });
  });
  create->addWidget(newBranch_, 1);
  create_ = gitPlainButton("Create", 13, QFont::DemiBold, drawer_);
  connect(create_, &QPushButton::clicked, this,
          [this] { post_([](ChatGitView& view) { view.pressCreateBranch(); }); });
  create->addWidget(create_);
  drawer->addLayout(create);
  card->addWidget(drawer_);
  drawer_->hide();
  drawerAnimation_ = new QPropertyAnimation(drawer_, "maximumHeight", this);
  drawerAnimation_->setDuration(gitDrawerMilliseconds);
  drawerAnimation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(drawerAnimation_, &QPropertyAnimation::finished, this, [this] {
    if (!drawerOpen_) drawer_->hide();
    drawer_->setMaximumHeight(QWIDGETSIZE_MAX);
  });

  stageOnly_ =
      gitLabel("Stage and diff only", 11, QFont::Normal, false, ColorRole::secondary, headerCard_);
  stageOnly_->setObjectName("gitStageOnly");
  card->addWidget(stageOnly_);
  return headerCard_;
}

QWidget* ChatGitWindow::buildChangesCard() {
  changesCard_ = new GitCard;
  changesCard_->setObjectName("gitChangesCard");
  auto* card = new QVBoxLayout(changesCard_);
  card->setContentsMargins(14, 12, 14, 12);
  card->setSpacing(10);

  composer_ = new QWidget;
  auto* composer = new QHBoxLayout(composer_);
  composer->setContentsMargins(0, 0, 0, 0);
  composer->setSpacing(8);
  commitMessage_ = new QPlainTextEdit;
  commitMessage_->setObjectName("gitCommitMessage");
  commitMessage_->setPlaceholderText("Commit message");
  commitMessage_->setFont(ViewStyle::font(14, QFont::Normal, false, this));
  commitMessage_->setTabChangesFocus(true);
  const int line = QFontMetrics(commitMessage_->font()).lineSpacing();
  commitMessage_->setMinimumHeight(line + 14);
  commitMessage_->setMaximumHeight(4 * line + 14);
  connect(commitMessage_, &QPlainTextEdit::textChanged, this, [this] {
    post_([text = commitMessage_->toPlainText().toStdString(),
           edit = commitMessageEdits_.posting()](ChatGitView& view) {
      view.setCommitMessage(text);
    });
  });
  composer->addWidget(commitMessage_, 1, Qt::AlignBottom);
  commit_ = new QPushButton("Commit");
  commit_->setObjectName("gitCommit");
  commit_->setAutoDefault(false);
  commit_->setFont(ViewStyle::font(13.5, QFont::DemiBold, false, this));
  connect(commit_, &QPushButton::clicked, this,
          [this] { post_([](ChatGitView& view) { view.pressCommit(); }); });
  composer->addWidget(commit_, 0, Qt::AlignBottom);
  card->addWidget(composer_);

  noChanges_ = gitLabel("No changes", 13, QFont::Normal, false, ColorRole::secondary, this);
  noChanges_->setObjectName("gitNoChanges");
  card->addWidget(noChanges_);

  const auto section = [&](bool staged) {
    auto built = std::make_unique<Section>();
    built->root = new QWidget;
    built->root->setObjectName(staged ? "gitStagedSection" : "gitChangesSection");
    auto* column = new QVBoxLayout(built->root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    built->heading = gitLabel({}, 12.5, QFont::DemiBold, false, ColorRole::secondary, this);
    header->addWidget(built->heading);
    header->addStretch(1);
    built->toggle = new QToolButton;
    built->toggle->setAutoRaise(true);
    built->toggle->setFixedSize(24, 22);
    connect(built->toggle, &QToolButton::clicked, this,
            [this] { post_([](ChatGitView& view) { view.toggleTreeMode(); }); });
    header->addWidget(built->toggle);
    built->bulk = gitPlainButton({}, 12.5, QFont::Normal, built->root);
    gitTint(built->bulk, ViewStyle::color(chatGitBlue));
    connect(built->bulk, &QPushButton::clicked, this, [this, staged] {
      post_([staged](ChatGitView& view) {
        if (staged) {
          view.pressUnstageAll();
        } else {
          view.pressStageAll();
        }
      });
    });
    header->addWidget(built->bulk);
    column->addLayout(header);
    built->list = new ChatGitChangeList(ChatGitChangeList::Actions{
        .toggleStage =
            [this](const std::string& path, bool side) {
              post_([path, side](ChatGitView& view) { view.toggleFileStage(path, side); });
            },
        .openFile =
            [this](const std::string& path, bool side) {
              post_([path, side](ChatGitView& view) { view.openFile(path, side); });
            },
        .toggleFolder =
            [this](const std::string& key) {
              post_([key](ChatGitView& view) { view.toggleFolder(key); });
            },
    });
    column->addWidget(built->list);
    return built;
  };
  staged_ = section(true);
  card->addWidget(staged_->root);
  divider_ = gitDivider();
  card->addWidget(divider_);
  unstaged_ = section(false);
  card->addWidget(unstaged_->root);
  return changesCard_;
}

ChatGitChangeList* ChatGitWindow::changeList(bool staged) const {
  return (staged ? staged_ : unstaged_)->list;
}

GitPatchPageView* ChatGitWindow::page(std::size_t index) const {
  return index < pages_.size() ? pages_[index] : nullptr;
}

void ChatGitWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) post_([](ChatGitView& view) { view.appear(); });
}

void ChatGitWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) post_([](ChatGitView& view) { view.disappear(); });
}

void ChatGitWindow::setState(ChatGitViewState state) {
  state_ = std::move(state);
  setWindowTitle(toQString(state_.title));
  title_->setText(toQString(state_.pages.empty() ? state_.title : state_.pages.back().page.title));
  refresh_->setVisible(!state_.busy);
  refresh_->setEnabled(state_.refreshEnabled);
  busy_->setVisible(state_.busy);
  back_->setVisible(!state_.pages.empty());
  body_->setEnabled(!state_.contentDisabled);
  updateNotices();
  updateHeader();
  updateChanges();
  updateCommits();
  updatePages();
  updateConfirmation();
}

void ChatGitWindow::updateNotices() {
  offline_->setVisible(state_.offline);
  actionRow_->setVisible(state_.actionMessage.has_value());
  actionText_->setText(toQString(state_.actionMessage.value_or("")));
  errorRow_->setVisible(state_.readError.has_value());
  errorText_->setText(toQString(state_.readError.value_or("")));
  loading_->setVisible(state_.loading);
}

void ChatGitWindow::updateHeader() {
  headerCard_->setVisible(state_.header.has_value());
  if (!state_.header) return;
  const GitHeaderCard& header = *state_.header;
  const GitBranchBar& bar = header.bar;
  branchName_->setText(toQString(bar.branch));
  branchButton_->setAccessibleName(toQString(bar.branch));
  branchChevron_->setVisible(bar.chevron.has_value());
  if (bar.chevron) {
    branchChevron_->setPixmap(
        SymbolIcon::pixmap(*bar.chevron, 10, gitRole(ColorRole::secondary), devicePixelRatioF()));
  }
  branchButton_->setMinimumWidth(branchButton_->layout()->sizeHint().width());
  upstream_->setVisible(bar.upstreamLabel.has_value());
  upstream_->setText(toQString(bar.upstreamLabel.value_or("")));
  ahead_->setVisible(bar.ahead.has_value());
  ahead_->setText(toQString(bar.ahead.value_or("")));
  behind_->setVisible(bar.behind.has_value());
  behind_->setText(toQString(bar.behind.value_or("")));
  pull_->setVisible(bar.pullAndPush);
  push_->setVisible(bar.pullAndPush);
  pull_->setFont(
      ViewStyle::font(13, bar.pullSemibold ? QFont::DemiBold : QFont::Normal, false, this));
  push_->setFont(
      ViewStyle::font(13, bar.pushSemibold ? QFont::DemiBold : QFont::Normal, false, this));
  stageOnly_->setVisible(header.stageAndDiffOnly);

  if (header.drawer) {
    const GitBranchDrawer& drawer = *header.drawer;
    if (drawer.rows != shownBranchRows_) {
      while (QLayoutItem* item = branchRows_->takeAt(0)) {
        delete item->widget();
        delete item;
      }
      for (const GitBranchRow& row : drawer.rows) {
        auto* button =
            gitPlainButton({}, 13, row.current ? QFont::DemiBold : QFont::Normal, drawer_);
        button->setObjectName("gitBranchRow");
        button->setAccessibleName(toQString(row.name));
        button->setEnabled(!row.current);
        button->setMinimumHeight(QFontMetrics(button->font()).height() + 12);
        auto* line = new QHBoxLayout(button);
        line->setContentsMargins(0, 6, 0, 6);
        auto* name =
            gitLabel(toQString(row.name), 13, row.current ? QFont::DemiBold : QFont::Normal, true,
                     ColorRole::primary, button);
        if (row.current) gitTint(name, ViewStyle::color(chatGitBlue));
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(name);
        line->addStretch(1);
        if (row.current) {
          auto* check = gitSymbolLabel("checkmark", 11, ViewStyle::color(chatGitBlue), button);
          check->setAttribute(Qt::WA_TransparentForMouseEvents);
          line->addWidget(check);
        }
        connect(button, &QPushButton::clicked, this, [this, name = row.name] {
          post_([name](ChatGitView& view) { view.pressBranchRow(name); });
        });
        branchRows_->addWidget(button);
      }
      shownBranchRows_ = drawer.rows;
    }
    branchNameEdits_.show(*newBranch_, toQString(drawer.branchName));
    create_->setEnabled(drawer.createEnabled);
    gitTint(create_,
            drawer.createEnabled ? ViewStyle::color(chatGitBlue) : gitRole(ColorRole::secondary));
  }
  updateDrawer(header.drawer.has_value());
}

void ChatGitWindow::updateDrawer(bool open) {
  if (open == drawerOpen_) return;
  drawerOpen_ = open;
  drawerAnimation_->stop();
  if (options_.reduceMotion) {
    drawer_->setMaximumHeight(QWIDGETSIZE_MAX);
    drawer_->setVisible(open);
    return;
  }
  const int full = drawer_->sizeHint().height();
  if (open) {
    drawer_->setMaximumHeight(0);
    drawer_->show();
  }
  drawerAnimation_->setStartValue(open ? 0 : drawer_->height());
  drawerAnimation_->setEndValue(open ? full : 0);
  drawerAnimation_->start();
}

void ChatGitWindow::updateChanges() {
  changesCard_->setVisible(state_.changes.has_value());
  if (!state_.changes) return;
  GitChangesCard& card = *state_.changes;
  composer_->setVisible(card.composer.has_value());
  if (card.composer) {
    commitMessageEdits_.show(*commitMessage_, toQString(card.composer->message));
    commit_->setEnabled(card.composer->commitEnabled);
    commit_->setStyleSheet(
        card.composer->commitEnabled
            ? "QPushButton { color: white; background: " + gitCss(ViewStyle::color(chatGitBlue)) +
                  "; border: none; border-radius: 8px; padding: 7px 13px; }"
            : "QPushButton { color: " + gitCss(gitRole(ColorRole::secondary)) +
                  "; background: " + gitCss(gitFaded(ColorRole::primary, 0.06f)) +
                  "; border: none; border-radius: 8px; padding: 7px 13px; }");
  }
  noChanges_->setVisible(card.noChanges);
  divider_->setVisible(card.divider);
  for (Section* section : {staged_.get(), unstaged_.get()}) {
    const bool staged = section == staged_.get();
    const auto found = std::ranges::find(card.sections, staged, &GitChangeSection::staged);
    section->root->setVisible(found != card.sections.end());
    if (found == card.sections.end()) continue;
    section->heading->setText(toQString(found->heading));
    section->toggle->setVisible(found->toggle.has_value());
    if (found->toggle && found->toggle->symbol != section->toggleSymbol) {
      section->toggle->setIcon(SymbolIcon::pixmap(
          found->toggle->symbol, 12, gitRole(ColorRole::secondary), devicePixelRatioF()));
      section->toggleSymbol = found->toggle->symbol;
    }
    if (found->toggle) section->toggle->setAccessibleName(toQString(found->toggle->accessibleName));
    section->bulk->setText(literalText(found->bulkAction));
    section->list->setSection(std::move(*found));
  }
}

QWidget* ChatGitWindow::historyRow(const GitHistoryRow& row, const GitCommitsCard& card) {
  std::function<void()> open;
  if (!row.isWorkingTree()) {
    open = [this, id = row.rail.commit->id] {
      post_([id](ChatGitView& view) { view.openCommit(id); });
    };
  }
  auto* view = new GitHistoryRowView(row, card, std::move(open));
  const int indent = static_cast<int>(card.indent);
  if (row.isWorkingTree()) {
    auto* line = new QHBoxLayout(view);
    line->setContentsMargins(indent, 0, 8, 0);
    line->setSpacing(6);
    view->setMinimumHeight(34);
    line->addWidget(gitLabel("Uncommitted", 13, QFont::Medium, false, ColorRole::secondary, view));
    auto* detail =
        gitLabel(toQString(row.detail), 12, QFont::Normal, false, ColorRole::tertiary, view);
    detail->setObjectName("gitWorkingTreeDetail");
    line->addWidget(detail);
    line->addStretch(1);
    return view;
  }
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(indent, 7, 8, 7);
  column->setSpacing(3);
  auto* subject =
      gitLabel(toQString(row.subject), 13.5, row.subjectSemibold ? QFont::DemiBold : QFont::Normal,
               false, row.subjectSecondary ? ColorRole::secondary : ColorRole::primary, view);
  subject->setObjectName("gitCommitSubject");
  column->addWidget(subject);
  auto* meta = gitLabel(toQString(row.meta), 11.5, QFont::Normal, true, ColorRole::secondary, view);
  meta->setObjectName("gitCommitMeta");
  column->addWidget(meta);
  view->opensFrom({subject, meta});
  if (!row.badges.empty()) {
    auto* badges = new QHBoxLayout;
    badges->setContentsMargins(0, 1, 0, 0);
    badges->setSpacing(5);
    for (const GitHistoryBadge& badge : row.badges) {
      const QColor text =
          badge.head ? ViewStyle::color(chatGitBlue) : gitRole(ColorRole::secondary);
      const QColor fill = badge.head ? ViewStyle::color(chatGitBlue.withOpacity(0.12))
                                     : gitFaded(ColorRole::primary, 0.055f);
      const QString sheet = "color: " + gitCss(text) + "; background: " + gitCss(fill) +
                            "; border: none; border-radius: 5px; padding: 2px 6px;";
      QWidget* shown;
      if (badge.switches) {
        auto* button = new QPushButton(literalText(badge.badge.name), view);
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet("QPushButton { " + sheet + " }");
        connect(button, &QPushButton::clicked, this,
                [this, ref = badge.badge] { post_([ref](ChatGitView& v) { v.pressBadge(ref); }); });
        shown = button;
      } else {
        auto* label = new QLabel(toQString(badge.badge.name), view);
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(sheet);
        shown = label;
      }
      shown->setObjectName("gitBadge");
      shown->setFont(ViewStyle::font(11, badge.head ? QFont::DemiBold : QFont::Normal, true, this));
      badges->addWidget(shown);
    }
    badges->addStretch(1);
    column->addLayout(badges);
  }
  return view;
}

void ChatGitWindow::updateCommits() {
  commitsCard_->setVisible(state_.commits.has_value());
  if (state_.commits == shownCommits_) return;
  shownCommits_ = state_.commits;
  while (QLayoutItem* item = historyRows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (!state_.commits) return;
  for (const GitHistoryRow& row : state_.commits->rows)
    historyRows_->addWidget(historyRow(row, *state_.commits));
}

void ChatGitWindow::updatePages() {
  while (pages_.size() > state_.pages.size()) {
    GitPatchPageView* gone = pages_.back();
    pages_.pop_back();
    navigation_->removeWidget(gone);
    gone->deleteLater();
  }
  while (pages_.size() < state_.pages.size()) {
    const std::size_t index = pages_.size();
    const auto onPage = [this, index](std::function<void(GitPatchPage&)> action) {
      post_([index, action = std::move(action)](ChatGitView& view) {
        if (index < view.pages().size()) action(*view.pages()[index]);
      });
    };
    auto* page = new GitPatchPageView(GitPatchPageView::Actions{
        .appear = [onPage] { onPage([](GitPatchPage& p) { p.appear(); }); },
        .disappear = [onPage] { onPage([](GitPatchPage& p) { p.disappear(); }); },
        .toggleWrapLines = [onPage] { onPage([](GitPatchPage& p) { p.toggleWrapLines(); }); },
        .viewer =
            ChatDiffPanel::Actions::on([this, index](std::function<void(ChatDiffContent&)> action) {
              post_([index, action = std::move(action)](ChatGitView& view) {
                if (index < view.pages().size() && view.pages()[index]->viewer())
                  action(*view.pages()[index]->viewer());
              });
            }),
    });
    pages_.push_back(page);
    navigation_->addWidget(page);
  }
  for (std::size_t i = 0; i < pages_.size(); ++i)
    pages_[i]->setState(state_.pages[i].page, state_.pages[i].viewer);
  navigation_->setCurrentIndex(static_cast<int>(pages_.size()));
}

void ChatGitWindow::updateConfirmation() {
  if (!state_.confirmation) {
    if (confirmation_) {
      QMessageBox* box = std::exchange(confirmation_, nullptr);
      box->disconnect(this);
      box->close();
      box->deleteLater();
    }
    return;
  }
  if (confirmation_) return;
  confirmation_ = new QMessageBox(this);
  confirmation_->setObjectName("gitConfirmation");
  confirmation_->setWindowTitle(toQString(state_.title));
  confirmation_->setTextFormat(Qt::PlainText);
  confirmation_->setText(toQString(state_.confirmation->prompt));
  confirmation_->setInformativeText(toQString(state_.confirmation->message));
  QPushButton* confirm = confirmation_->addButton("Confirm", QMessageBox::AcceptRole);
  confirmation_->addButton("Cancel", QMessageBox::RejectRole);
  confirmation_->setDefaultButton(confirm);
  connect(confirmation_, &QMessageBox::finished, this, [this, confirm] {
    QMessageBox* box = std::exchange(confirmation_, nullptr);
    if (!box) return;
    const bool confirmed = box->clickedButton() == confirm;
    box->deleteLater();
    post_([confirmed](ChatGitView& view) {
      if (confirmed) {
        view.confirm();
      } else {
        view.cancelConfirmation();
      }
    });
  });
  confirmation_->open();
}

}  // namespace hx
