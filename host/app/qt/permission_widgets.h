#pragma once

#include <QDialog>
#include <QGroupBox>

#include <filesystem>
#include <functional>
#include <optional>

#include "host/app/permission_rows.h"

class QLabel;
class QMimeData;
class QPushButton;
class QVBoxLayout;

namespace hx {

// The coloured 22×22 tile of a permission row.
QWidget* makeSettingsIcon(const std::string& symbol, PermissionRow::Color color);

// The "Permissions" section: a row per permission, "On" or "Allow…", and a
// footer with "Check again". Holds no state: `show` redraws from the flags.
class PermissionSectionWidget : public QGroupBox {
 public:
  PermissionSectionWidget(std::function<void(PermissionKind)> allow, std::function<void()> checkAgain);
  void draw(const PermissionFlags& flags);

 private:
  std::function<void(PermissionKind)> allow_;
  QVBoxLayout* rows_ = nullptr;
  std::optional<PermissionFlags> shown_;
};

// The program as the guide shows and drags it: /proc/self/exe, which the
// kernel gives with every link resolved.
std::filesystem::path runningProgram();
// What dragging the program's tile offers: its file URI.
QMimeData* programDragData();

// Reveals `file` in the file manager: FileManager1.ShowItems on the session
// bus, else xdg-open on its folder. When neither can, `failed` gets the
// sentence to show the person.
void showInFiles(const std::filesystem::path& file,
                 std::function<void(const QString&)> failed = {});

// The one permission guide of the process: a tool window over the others,
// made at the first show, hidden on close and reused.
class PermissionGuideDialog : public QDialog {
 public:
  // `check` re-reads the permissions.
  explicit PermissionGuideDialog(std::function<void()> check);
  // Shows the guide for `kind` (a new kind retitles it) at the top right of
  // the available screen area.
  void present(PermissionKind kind, const PermissionFlags& flags);
  // The flags changed: the status row follows.
  void follow(const PermissionFlags& flags);
  std::optional<PermissionKind> kind() const { return kind_; }

 private:
  std::function<void()> check_;
  std::optional<PermissionKind> kind_;
  QLabel* title_ = nullptr;
  QLabel* instruction_ = nullptr;
  QLabel* path_ = nullptr;
  // Why "Show in Files" could not show the program, when it could not.
  QLabel* revealFailed_ = nullptr;
  QLabel* nextStep_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* restart_ = nullptr;
};

}  // namespace hx
