#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "remote/gitviews/git_patch_page.h"
#include "remote/gitviews/qt/chat_diff_panel.h"

class QLabel;
class QStackedWidget;

namespace hx {

class WrapToggle;

// The full patch page as the git panel's navigation pushes it: its title, the
// wrap toggle while a patch is present, and the failure, the diff viewer or a
// spinner. Showing and hiding the page start and cancel its load.
class GitPatchPageView : public QWidget {
 public:
  struct Actions {
    std::function<void()> appear;
    std::function<void()> disappear;
    std::function<void()> toggleWrapLines;
    ChatDiffPanel::Actions viewer;
  };

  explicit GitPatchPageView(Actions actions, QWidget* parent = nullptr);
  ~GitPatchPageView() override;

  // The viewer's state once the page has one.
  void setState(const GitPatchPageState& page, const std::optional<ChatDiffViewState>& viewer);
  ChatDiffPanel* panel() const { return panel_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  Actions actions_;
  QLabel* title_;
  WrapToggle* toggle_;
  QStackedWidget* content_;
  QWidget* failure_;
  QLabel* failureText_;
  ChatDiffPanel* panel_;
  QWidget* progress_;
};

}  // namespace hx
