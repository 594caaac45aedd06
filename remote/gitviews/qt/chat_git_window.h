#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "remote/gitviews/chat_git_view.h"
#include "remote/gitviews/qt/edited_text.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace hx {

class ChatGitChangeList;
class GitPatchPageView;

// The git panel in a window of its own: "Close" and "Refresh" above a
// navigation stack whose root is the panel's cards and whose pushed pages are
// the diffs the history and the change lists open. It draws the states the
// view-model publishes and posts every action to it where it lives; showing
// and hiding the window start and stop its status reads.
class ChatGitWindow : public QWidget {
 public:
  using Post = std::function<void(std::function<void(ChatGitView&)>)>;
  struct Options {
    // The drawer opens and closes at once instead of over 0.18 s.
    bool reduceMotion = false;
  };

  ChatGitWindow(Post post, Options options, QWidget* parent = nullptr);
  ~ChatGitWindow() override;

  // The change lists take their rows over from `state`.
  void setState(ChatGitViewState state);

  // The pieces tests look at.
  QMessageBox* confirmation() const { return confirmation_; }
  ChatGitChangeList* changeList(bool staged) const;
  QWidget* drawer() const { return drawer_; }
  QPropertyAnimation* drawerAnimation() const { return drawerAnimation_; }
  QScrollArea* body() const { return scroll_; }
  QStackedWidget* navigation() const { return navigation_; }
  GitPatchPageView* page(std::size_t index) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Section;
  QWidget* buildHeaderCard();
  QWidget* buildChangesCard();
  void updateNotices();
  void updateHeader();
  void updateDrawer(bool open);
  void updateChanges();
  void updateCommits();
  void updatePages();
  void updateConfirmation();
  QWidget* historyRow(const GitHistoryRow& row, const GitCommitsCard& card);

  Post post_;
  Options options_;
  // The last state drawn, without its change rows (the lists hold them).
  ChatGitViewState state_;

  QPushButton* back_;
  QLabel* title_;
  QToolButton* refresh_;
  QProgressBar* busy_;
  QStackedWidget* navigation_;
  QScrollArea* scroll_;
  QWidget* body_;
  QWidget* offline_;
  QWidget* actionRow_;
  QLabel* actionText_;
  QWidget* errorRow_;
  QLabel* errorText_;
  QWidget* loading_;

  QWidget* headerCard_;
  QPushButton* branchButton_;
  QLabel* branchName_;
  QLabel* branchChevron_;
  QLabel* upstream_;
  QLabel* ahead_;
  QLabel* behind_;
  QPushButton* pull_;
  QPushButton* push_;
  QWidget* drawer_;
  QVBoxLayout* branchRows_;
  std::vector<GitBranchRow> shownBranchRows_;
  QLineEdit* newBranch_;
  EditedText branchNameEdits_;
  QPushButton* create_;
  QLabel* stageOnly_;
  QPropertyAnimation* drawerAnimation_;
  bool drawerOpen_ = false;

  QWidget* changesCard_;
  QWidget* composer_;
  QPlainTextEdit* commitMessage_;
  EditedText commitMessageEdits_;
  QPushButton* commit_;
  QLabel* noChanges_;
  std::unique_ptr<Section> staged_;
  QWidget* divider_;
  std::unique_ptr<Section> unstaged_;

  QWidget* commitsCard_;
  QVBoxLayout* historyRows_;
  std::optional<GitCommitsCard> shownCommits_;

  std::vector<GitPatchPageView*> pages_;
  QMessageBox* confirmation_ = nullptr;
};

}  // namespace hx
