#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "remote/app/remote_snapshot.h"
#include "remote/app/shell_window_view.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace hx {

// One shell window on the computer, line based: the commands run in it with
// their output and how they ended, over a command line on which Up and Down
// step through the window's commands, with "Interrupt" and "Clear". It
// draws the window's state from the snapshot and hands what the person does
// to its callbacks; it changes nothing itself.
class ShellWindow : public QWidget {
 public:
  explicit ShellWindow(QWidget* parent = nullptr);

  void present(const ShellWindowState& state);
  const ShellWindowView& view() const { return view_; }

  std::function<void(const std::string& command)> onRun;
  std::function<void(bool older)> onStepHistory;
  std::function<void()> onInterrupt;
  // The window became the active one.
  std::function<void()> onActivated;
  // The person closed the window.
  std::function<void()> onClosed;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void submit();

  ShellWindowView view_;
  // The draft the loop last put on the command line; what the person types
  // is never overwritten by the same one again.
  std::optional<std::string> shownDraft_;
  QPlainTextEdit* transcript_;
  QLabel* prompt_;
  QLineEdit* line_;
  QPushButton* interrupt_;
  QPushButton* clear_;
};

}  // namespace hx
